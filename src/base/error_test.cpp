/*
 * Checks both ways Is() can match: by the identity of a shared record, or by a detail whose code
 * equals one in the target's chain. WithCode makes a new record on each call, so two of its errors
 * can match only through their codes.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace torvan::base {
namespace {

// A detail that matches another of its kind with the same code.
struct CodeDetail final : Error::Detail {
  explicit CodeDetail(int c) : code(c) {}
  bool Accepts(const Detail& other) const override {
    // The pointer cast gives null for a detail of another type, so that counts as no match.
    auto o = dynamic_cast<const CodeDetail*>(&other);
    return o && o->code == code;
  }
  int code;
};

Error WithCode(std::string text, int code) { return Error::WithDetail(std::move(text), std::make_shared<CodeDetail>(code)); }

TEST(ErrorTest, IdentityMatchingIsUnchangedByDetails) {
  const Error a = Error::New("a");
  const Error b = Error::New("a");
  EXPECT_TRUE(a.Is(a));
  EXPECT_FALSE(a.Is(b));  // same text, other identity
  EXPECT_TRUE(Error::Wrap("ctx", a).Is(a));
  EXPECT_TRUE(Error().Is(Error()));
  EXPECT_FALSE(a.Is(Error()));
  EXPECT_EQ(a.As<CodeDetail>(), nullptr);
}

TEST(ErrorTest, DetailsMatchByContentThroughWraps) {
  const Error known = WithCode("known", 7);
  const Error fromPeer = WithCode("peer said so", 7);
  const Error other = WithCode("other", 8);
  EXPECT_TRUE(fromPeer.Is(known));
  EXPECT_TRUE(known.Is(fromPeer));
  EXPECT_FALSE(other.Is(known));
  EXPECT_FALSE(fromPeer.Is(Error::New("plain")));
  EXPECT_FALSE(Error::New("plain").Is(known));
  // Wrapped on either side, any depth.
  const Error wrapped = Error::WithCause("outer: " + fromPeer.Text(), Error::Wrap("mid", fromPeer));
  EXPECT_TRUE(wrapped.Is(known));
  // Now the target is the wrapped side: Is() has to follow the target's causes two levels down to
  // find code 7.
  EXPECT_TRUE(known.Is(wrapped));
  EXPECT_EQ(wrapped.Text(), "outer: peer said so");
  ASSERT_NE(wrapped.As<CodeDetail>(), nullptr);
  EXPECT_EQ(wrapped.As<CodeDetail>()->code, 7);
}

}  // namespace
}  // namespace torvan::base
