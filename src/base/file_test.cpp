/*
 * Reads back files written to a fresh temporary directory, and checks the error text for a missing
 * one.
 */
#include "base/file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace torvan::base {
namespace {

TEST(File, ReadFile) {
  char tmpl[] = "/tmp/base_file_test_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  // The explicit length keeps all five bytes; without it the string would end at the embedded
  // null, after "a".
  std::string bytes("a\0b\r\n", 5);
  {
    std::ofstream(dir + "/f", std::ios::binary) << bytes;
    std::ofstream(dir + "/empty", std::ios::binary);
  }
  EXPECT_EQ(ReadFile(dir + "/f").value(), bytes);
  EXPECT_EQ(ReadFile(dir + "/empty").value(), "");
  auto missing = ReadFile(dir + "/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open " + dir + "/none: No such file or directory");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace torvan::base
