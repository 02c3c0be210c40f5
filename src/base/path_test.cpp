/*
 * Tables of inputs and expected results for CleanPath and JoinPath; EXPECT_EQ lets the loop go on
 * after a mismatch, and the streamed input tells which row failed.
 */
#include "base/path.h"

#include <gtest/gtest.h>

namespace torvan::base {
namespace {

TEST(Path, CleanTable) {
  struct {
    std::string_view in, want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"a/b/", "a/b"},
      {"a//b", "a/b"},
      {"a//b/", "a/b"},
      {"./a/./b/.", "a/b"},
      {"a/../b", "b"},
      {"a/..", "."},
      {"a/b/../..", "."},
      {"a/../..", ".."},
      {"../x", "../x"},
      {"../../x/..", "../.."},
      {"/..", "/"},
      {"/../a/../../b", "/b"},
      {"/etc/./tmp/../b.conf", "/etc/b.conf"},
      {"abc/def/../../..", ".."},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << "in " << c.in;
}

// A leading slash in b does not restart at the root: "/home/u" and "/../x" become "/home/u//../x",
// where the empty element is dropped and ".." removes u.
TEST(Path, JoinTable) {
  struct {
    std::string_view a, b, want;
  } cases[] = {
      {"", "", ""},
      {"a", "", "a"},
      {"", "b/", "b"},
      {"a", "b", "a/b"},
      {"a/", "/b", "a/b"},
      {"/home/u", "/../x", "/home/x"},
      {"/", "..", "/"},
      {"a", "../../b", "../b"},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinPath(c.a, c.b), c.want) << c.a << " + " << c.b;
}

}  // namespace
}  // namespace torvan::base
