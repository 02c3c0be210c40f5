// Table-driven cross-checks of the streaming records against protoc: each case
// is a record and its text form; protoc's encoding of the text must equal
// ours byte for byte, decode back to the record, and both encodings must
// print the same text. Test use only.
#pragma once

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "base/error.h"
#include "protobuf/protoc_oracle.h"

namespace torvan::broker::client::divo::pb {

struct OracleCase {
  std::string type;
  std::string text;  // text format of the record
  std::string ours;  // our encoding of the same record
  // decodes protoc's bytes, compares with the record, re-encodes
  std::function<std::string(const std::string&)> redecode;
};

template <class T>
OracleCase MakeOracleCase(std::string type, std::string text, T want) {
  std::string ours = want.Marshal();
  return {std::move(type), std::move(text), ours, [want](const std::string& in) {
            T m;
            base::Error err = m.Unmarshal(in);
            EXPECT_FALSE(err) << err.Text();
            EXPECT_EQ(m, want) << m.String() << " want " << want.String();
            return m.Marshal();
          }};
}

// Runs every case with the records of protobuf package `package`.
template <class Cases>
void CheckOracleCases(const protobuf::ProtocOracle& protoc, const std::string& package, const Cases& cases) {
  for (const OracleCase& c : cases) {
    SCOPED_TRACE(c.type + " " + c.text);
    std::string theirs, text_ours, text_theirs;
    ASSERT_TRUE(protoc.Run("encode=" + package + "." + c.type, c.text, &theirs));
    EXPECT_EQ(theirs, c.ours);
    EXPECT_EQ(c.redecode(theirs), c.ours);
    ASSERT_TRUE(protoc.Run("decode=" + package + "." + c.type, c.ours, &text_ours));
    ASSERT_TRUE(protoc.Run("decode=" + package + "." + c.type, theirs, &text_theirs));
    EXPECT_EQ(text_ours, text_theirs);
  }
}

}  // namespace torvan::broker::client::divo::pb
