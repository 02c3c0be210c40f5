/*
 * Runs the configuration parser on text and on files, and compares the resulting values, token
 * positions and error messages. Accepted text goes through mustParse and rejected text through
 * parseError, so a case states only its input and what it expects. The file cases write small
 * trees into a temporary directory and parse them from there, since includes are resolved from the
 * place of the including file. The environment case changes variables of the whole process and
 * unsets them before it ends.
 */
#include "broker/server/vuzivo/conf/parse.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace torvan::broker::server::vuzivo::conf {
namespace {

namespace fs = std::filesystem;

// Owns one fresh directory for a test and deletes it with everything inside, so it must outlive
// each parse that reads from it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "confXXXXXX").string();
    // mkdtemp replaces the six X characters in place and so needs a writable buffer; path_ copies
    // the result before tmpl goes away.
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string write(const std::string& name, const std::string& content) const {
    fs::path p = fs::path(path_) / name;
    // Names such as "sub/c.conf" need their subdirectory first; a directory that already exists is
    // accepted.
    fs::create_directories(p.parent_path());
    // The unnamed stream is closed at the end of this statement, so the content is in the file
    // before a parser opens it.
    std::ofstream(p) << content;
    return p.string();
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A failed parse is recorded as a test failure and yields an empty map, so the caller never
// receives a null pointer.
MapPtr mustParse(std::string_view text) {
  auto m = Parse(text);
  EXPECT_TRUE(m.has_value()) << text << ": " << (m ? "" : m.error().Text());
  return m ? *m : std::make_shared<Map>();
}

// Unexpected success comes back as a marker text, which then shows up as an ordinary mismatch in
// the comparison.
std::string parseError(std::string_view text) {
  auto m = Parse(text);
  return m ? std::string("<no error>") : m.error().Text();
}

TEST(Parser, IntegersWithSuffixes) {
  // A bare letter counts in thousands and a letter followed by b in 1024s, in either case: 1k is
  // 1000, 1kb is 1024 and 2MB is 2 * 1024 * 1024 = 2097152. The value 3gb does not fit in 32 bits,
  // and the last entry is the largest accepted integer.
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"1kb", 1024},           {"1k", 1000},       {"2MB", 2097152},  {"1G", 1000000000}, {"-1k", -1000},
      {"1m", 1000000},         {"3gb", 3221225472}, {"42", 42},        {"1Kb", 1024},
      {"9223372036854775807", INT64_MAX},
  };
  for (const auto& [text, want] : cases) {
    auto m = mustParse("size: " + text);
    const Value* v = m->find("size");
    // The assertions end the test here, before a missing key or a value of another type is read as
    // an integer.
    ASSERT_NE(v, nullptr) << text;
    ASSERT_TRUE(v->isInt()) << text;
    EXPECT_EQ(v->integer(), want) << text;
  }
}

TEST(Parser, ValueErrors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a: 99999999999999999999", "integer '99999999999999999999' is out of the range"},
      // A product that leaves the 64-bit range is rejected, not wrapped.
      {"a: 9999999999999gb", "integer '9999999999999gb' is out of the range"},
      // An unknown suffix never stores a value under the wrong key.
      {"a: 1kbb\nb: 2", "expected integer, but got '1kbb'"},
      {"a: 2019-02-30T00:00:00Z", "expected Zulu formatted DateTime, but got '2019-02-30T00:00:00Z'"},
      {"a: 2019-13-01T00:00:00Z", "expected Zulu formatted DateTime, but got '2019-13-01T00:00:00Z'"},
      {"a: 2019-01-01T24:00:00Z", "expected Zulu formatted DateTime, but got '2019-01-01T24:00:00Z'"},
      {"a: 0000-01-01T00:00:00Z", "expected Zulu formatted DateTime, but got '0000-01-01T00:00:00Z'"},
      {"a: 9999-12-31T23:59:59Z", "expected Zulu formatted DateTime, but got '9999-12-31T23:59:59Z'"},
      {"a: 1677-01-01T00:00:00Z", "expected Zulu formatted DateTime, but got '1677-01-01T00:00:00Z'"},
      {"\n\na: .5", "Parse error on line 3: 'Floats must start with a digit'"},
      {"a: $nothing_here_xyz", "variable reference for 'nothing_here_xyz' on line 1 can not be found"},
      {"a: $later\nlater: 1", "variable reference for 'later' on line 1 can not be found"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parseError(text), want) << text;
}

TEST(Parser, PlainValues) {
  auto m = mustParse(
      "s: hello\nq: \"x y\"\nb: on\nf: 1.25\nt: 2019-01-02T03:04:05Z\nl: [1, two, [3]]\nmm { k: v }\na: 1\na: 2\n");
  EXPECT_EQ(m->find("s")->str(), "hello");
  EXPECT_EQ(m->find("q")->str(), "x y");
  EXPECT_TRUE(m->find("b")->boolean());
  EXPECT_DOUBLE_EQ(m->find("f")->flt(), 1.25);
  // January 2, 2019 at midnight is 1546387200 seconds after 1970; 3 hours, 4 minutes and 5 seconds
  // add 11045.
  EXPECT_EQ(m->find("t")->time().time_since_epoch(), std::chrono::seconds(1546398245));
  const auto& l = *m->find("l")->array();
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0].integer(), 1);
  EXPECT_EQ(l[1].str(), "two");
  EXPECT_EQ((*l[2].array())[0].integer(), 3);
  EXPECT_EQ(m->find("mm")->map()->find("k")->str(), "v");
  // A repeated key is not an error; the last value wins.
  EXPECT_EQ(m->find("a")->integer(), 2);
}

TEST(Parser, VariableScopes) {
  EXPECT_EQ(mustParse("x: 1\ny: $x")->find("y")->integer(), 1);
  EXPECT_EQ(mustParse("m { x: 1, y: $x }")->find("m")->map()->find("y")->integer(), 1);
  // A reference inside a map also finds keys of the map around it.
  EXPECT_EQ(mustParse("x: 1\nm { y: $x }")->find("m")->map()->find("y")->integer(), 1);
  EXPECT_EQ(parseError("m { x: 1 }\nn { y: $x_not_in_env }"),
            "variable reference for 'x_not_in_env' on line 2 can not be found");
  // Text after "$2a$" is kept as a plain string, dollar signs included, whereas the "$2b$" form
  // below is looked up as a variable whose name is all that follows the first dollar sign.
  EXPECT_EQ(mustParse("pass: $2a$11$abc")->find("pass")->str(), "$2a$11$abc");
  EXPECT_EQ(parseError("pass: $2b$11$abc"), "variable reference for '2b$11$abc' on line 1 can not be found");
}

TEST(Parser, EnvironmentVariables) {
  ::setenv("TORVAN_CONF_PORT", "4222", 1);
  EXPECT_EQ(mustParse("port: $TORVAN_CONF_PORT")->find("port")->integer(), 4222);
  ::setenv("TORVAN_CONF_PORT", "2k", 1);
  // The variable's text is parsed like a value in the file, so the suffix applies and 2k becomes
  // 2000.
  EXPECT_EQ(mustParse("port: $TORVAN_CONF_PORT")->find("port")->integer(), 2000);
  ::setenv("TORVAN_CONF_PORT", "", 1);
  EXPECT_EQ(mustParse("port: $TORVAN_CONF_PORT")->find("port")->str(), "");
  ::setenv("TORVAN_CONF_PORT", "4222 x", 1);
  // The message holds two line numbers: the first is the place of the reference in the
  // configuration, the second counts inside the variable's own text.
  EXPECT_EQ(parseError("port: $TORVAN_CONF_PORT"),
            "variable reference for 'TORVAN_CONF_PORT' on line 1 could not be parsed: Parse error on line 1: "
            "'Expected a top-level value to end with a new line, comment or EOF, but got 'x' instead.'");
  // A value that refers to itself, directly or through another variable, ends with an error.
  ::setenv("TORVAN_CONF_SELF", "$TORVAN_CONF_SELF", 1);
  EXPECT_NE(parseError("a: $TORVAN_CONF_SELF").find("refers to itself"), std::string::npos);
  ::setenv("TORVAN_CONF_A", "$TORVAN_CONF_B", 1);
  ::setenv("TORVAN_CONF_B", "[$TORVAN_CONF_A]", 1);
  // This loop passes through a list, so the check has to follow references inside nested values as
  // well.
  EXPECT_NE(parseError("a: $TORVAN_CONF_A").find("refers to itself"), std::string::npos);
  ::unsetenv("TORVAN_CONF_PORT");
  ::unsetenv("TORVAN_CONF_SELF");
  ::unsetenv("TORVAN_CONF_A");
  ::unsetenv("TORVAN_CONF_B");
}

TEST(Parser, PedanticTokens) {
  // With checks on, map and list entries are tokens that wrap the value with its place. The text
  // comes from the first argument; the path is only the name reported by SourceFile.
  auto m = ParseWithChecks("x: 1\n  y: $x\nl: [\n  5,\n  {a: 1}\n]\n", "/cfg/a.conf");
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  auto x = (*m)->find("x")->token();
  auto y = (*m)->find("y")->token();
  // The mark goes to the key that is referred to, not to the one holding the reference.
  EXPECT_TRUE(x->IsUsedVariable());
  EXPECT_FALSE(y->IsUsedVariable());
  EXPECT_EQ(y->Value().integer(), 1);
  EXPECT_EQ(y->Line(), 2);
  // Positions count from 1 and point at the key: y follows two spaces, so it is at 3, not at the
  // $x further right.
  EXPECT_EQ(y->Position(), 3);
  EXPECT_EQ(y->SourceFile(), "/cfg/a.conf");
  auto l = (*m)->find("l")->token();
  EXPECT_EQ(l->Line(), 3);
  const auto& arr = *l->Value().array();
  ASSERT_EQ(arr.size(), 2u);
  EXPECT_EQ(arr[0].token()->Line(), 4);
  EXPECT_EQ(arr[0].token()->Position(), 3);
  // A map stored in a list carries the place of its closing item.
  EXPECT_EQ(arr[1].token()->Line(), 5);
  EXPECT_EQ(arr[1].token()->item.typ, itemType::MapEnd);
}

TEST(Parser, IncludesRelativeToTheFile) {
  TempDir d;
  d.write("b.conf", "port: 4222\nm { z: 1 }\n");
  d.write("tmp/b.conf", "host: inner\n");
  d.write("sub/c.conf", "leaf: yes\n");
  // Order matters: port and host are set first and then replaced by the includes after them, while
  // the include inside n adds its keys to n only.
  std::string a = d.write("a.conf", "port: 1\ninclude b.conf\nhost: x\ninclude /tmp/b.conf\nn { include 'sub/c.conf' }\n");
  auto m = ParseFileWithChecks(a);
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  auto port = (*m)->find("port")->token();
  EXPECT_EQ(port->Value().integer(), 4222);  // the include replaces the earlier key
  EXPECT_EQ(port->SourceFile(), d.path() + "/b.conf");
  EXPECT_EQ(port->Line(), 1);
  // An absolute include path is placed under the including file's directory.
  EXPECT_EQ((*m)->find("host")->token()->Value().str(), "inner");
  auto n = (*m)->find("n")->token()->Value().map();
  EXPECT_TRUE(n->find("leaf")->token()->Value().boolean());

  // Without checks the entries are bare values, so integer() is called directly, with no token()
  // between.
  auto plain = ParseFile(a);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ((*plain)->find("port")->integer(), 4222);
}

TEST(Parser, IncludeErrors) {
  TempDir d;
  // One file includes itself, and x.conf and y.conf include each other, which covers a direct
  // cycle and one through a second file.
  std::string self = d.write("self.conf", "a: 1\ninclude self.conf\n");
  d.write("x.conf", "include y.conf\n");
  d.write("y.conf", "include x.conf\n");
  d.write("bad.conf", "\na: .5\n");
  std::string viaBad = d.write("top.conf", "include bad.conf\n");
  std::string missing = d.write("missing.conf", "include nothere.conf\n");

  auto e1 = ParseFileWithChecks(self);
  ASSERT_FALSE(e1.has_value());
  // Searching backwards from position 0 can match only at the start, so this pins the prefix and
  // leaves the rest of the message open.
  EXPECT_EQ(e1.error().Text().rfind("error parsing include file 'self.conf', include cycle", 0), 0u) << e1.error().Text();
  auto e2 = ParseFile(d.path() + "/x.conf");
  ASSERT_FALSE(e2.has_value());
  EXPECT_NE(e2.error().Text().find("include cycle"), std::string::npos) << e2.error().Text();
  auto e3 = ParseFileWithChecks(viaBad);
  ASSERT_FALSE(e3.has_value());
  EXPECT_EQ(e3.error().Text(), "error parsing include file 'bad.conf', Parse error on line 2: 'Floats must start with a digit'");
  auto e4 = ParseFileWithChecks(missing);
  ASSERT_FALSE(e4.has_value());
  EXPECT_EQ(e4.error().Text(),
            "error parsing include file 'nothere.conf', open " + d.path() + "/nothere.conf: no such file or directory");
  auto e5 = ParseFile(d.path() + "/nope.conf");
  ASSERT_FALSE(e5.has_value());
  EXPECT_EQ(e5.error().Text(), "error opening config file: open " + d.path() + "/nope.conf: no such file or directory");
}

TEST(Parser, EdgeOfInput) {
  // A value cut off right after its opening quote stores nothing.
  EXPECT_TRUE(mustParse("a: \"")->empty());
  // Braces around the whole text add no level: a is found directly in the top map.
  EXPECT_TRUE(mustParse("{\na: 1\n}")->contains("a"));
  EXPECT_EQ(mustParse("{\na: 1\n}")->size(), 1u);
  // Deep nesting is bounded.
  std::string deep = "a: " + std::string(10000, '[');
  // The lists are also never closed, so matching this text shows that the depth limit is what
  // ended the parse.
  EXPECT_NE(parseError(deep).find("nested deeper"), std::string::npos);
}

TEST(Parser, DirOf) {
  EXPECT_EQ(dirOf("/etc/./a.conf"), "/etc");
  EXPECT_EQ(dirOf("/etc/a.conf"), "/etc");
  // A bare file name gives ".", the current directory, rather than an empty path.
  EXPECT_EQ(dirOf("a.conf"), ".");
}

}  // namespace
}  // namespace torvan::broker::server::vuzivo::conf
