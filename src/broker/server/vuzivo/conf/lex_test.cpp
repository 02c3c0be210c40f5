/*
 * Feeds short texts to the configuration lexer and compares the items that come out. One helper
 * pulls items until an EOF or Error item, and a second strips line and position so that the tables
 * compare types and texts alone. One table pairs accepted inputs with their full item lists,
 * another pairs refused inputs with the exact message. Separate cases cover positions, text that
 * spans lines, a byte order mark and calls after the end.
 */
#include "broker/server/vuzivo/conf/lex.h"

#include <gtest/gtest.h>

#include <vector>

namespace torvan::broker::server::vuzivo::conf {
namespace {

using T = itemType;

// Carries only type and text, so a table row need not spell out positions, which have their own
// test.
struct Tok {
  T typ;
  std::string val;
};

// Keeps the final EOF or Error item, so the result holds at least one item and callers may read
// the first or last one directly.
std::vector<item> lexAll(std::string_view in) {
  lexer lx(in);
  std::vector<item> out;
  // The bound ends the loop even if no EOF or Error item ever came; a check would then fail
  // instead of hanging.
  for (int i = 0; i < 10000; i++) {
    item it = lx.nextItem();
    out.push_back(it);
    if (it.typ == T::EOF_ || it.typ == T::Error) break;
  }
  return out;
}

// Items without positions; the last item (EOF or Error) included.
std::vector<Tok> kinds(std::string_view in) {
  std::vector<Tok> out;
  for (auto& it : lexAll(in)) out.push_back({it.typ, it.val});
  return out;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Tok.
// Without it a failed comparison would not print the items in readable form.
void PrintTo(const Tok& t, std::ostream* os) { *os << itemTypeName(t.typ) << " '" << t.val << "'"; }
bool operator==(const Tok& a, const Tok& b) { return a.typ == b.typ && a.val == b.val; }

struct Case {
  std::string name;
  std::string in;
  // Must end with the EOF item, because the whole list is compared and a missing or extra item
  // fails the case.
  std::vector<Tok> want;
};

// Near pairs show where the lexer draws its lines. A number with a size suffix stays an Integer
// and keeps the suffix in its text (1m), while 10s becomes a String. The word include starts an
// include only when it is unquoted and no key separator follows. Braces around the whole text give
// no items, but a closing brace on its own line comes out as a key.
TEST(Lexer, Items) {
  const std::vector<Case> cases = {
      {"colon", "port: 4222", {{T::Key, "port"}, {T::Integer, "4222"}, {T::EOF_, ""}}},
      {"equals", "port = 4222", {{T::Key, "port"}, {T::Integer, "4222"}, {T::EOF_, ""}}},
      {"space", "port 4222", {{T::Key, "port"}, {T::Integer, "4222"}, {T::EOF_, ""}}},
      {"suffix", "a: 1m", {{T::Key, "a"}, {T::Integer, "1m"}, {T::EOF_, ""}}},
      {"suffix-b", "a: 2MB", {{T::Key, "a"}, {T::Integer, "2MB"}, {T::EOF_, ""}}},
      {"duration", "a: 10s", {{T::Key, "a"}, {T::String, "10s"}, {T::EOF_, ""}}},
      {"datetime", "a: 2019-01-02T03:04:05Z", {{T::Key, "a"}, {T::DateTime, "2019-01-02T03:04:05Z"}, {T::EOF_, ""}}},
      {"float", "a: 1.5", {{T::Key, "a"}, {T::Float, "1.5"}, {T::EOF_, ""}}},
      {"ip", "a: 1.2.3.4:4222", {{T::Key, "a"}, {T::String, "1.2.3.4:4222"}, {T::EOF_, ""}}},
      {"negk", "a: -5k", {{T::Key, "a"}, {T::Integer, "-5k"}, {T::EOF_, ""}}},
      {"array", "a: [1, 2]",
       {{T::Key, "a"}, {T::ArrayStart, ""}, {T::Integer, "1"}, {T::Integer, "2"}, {T::ArrayEnd, ""}, {T::EOF_, ""}}},
      {"array-trailing", "a: [1,]", {{T::Key, "a"}, {T::ArrayStart, ""}, {T::Integer, "1"}, {T::ArrayEnd, ""}, {T::EOF_, ""}}},
      {"bool", "a: TRUE", {{T::Key, "a"}, {T::Bool, "TRUE"}, {T::EOF_, ""}}},
      {"quoted-bool", "a: \"true\"", {{T::Key, "a"}, {T::String, "true"}, {T::EOF_, ""}}},
      {"variable", "a: $PORT", {{T::Key, "a"}, {T::Variable, "PORT"}, {T::EOF_, ""}}},
      {"escape", "a: foo\\tbar", {{T::Key, "a"}, {T::String, "foo\tbar"}, {T::EOF_, ""}}},
      {"digits-escape", "a: 1x\\tb", {{T::Key, "a"}, {T::String, "1x\tb"}, {T::EOF_, ""}}},
      {"hex", "a: \"\\x41\\xff\"", {{T::Key, "a"}, {T::String, std::string("A\xff")}, {T::EOF_, ""}}},
      {"single-quoted", "a: 'x \\t y'", {{T::Key, "a"}, {T::String, "x \\t y"}, {T::EOF_, ""}}},
      {"block", "a: (\nabc\n)\n", {{T::Key, "a"}, {T::String, "\nabc\n"}, {T::EOF_, ""}}},
      {"block-eof", "a: (\nabc\n)", {{T::Key, "a"}, {T::String, "\nabc\n"}, {T::EOF_, ""}}},
      {"block-inner-paren", "a: (\nx)y\n)\n", {{T::Key, "a"}, {T::String, "\nx)y\n"}, {T::EOF_, ""}}},
      {"include", "include ./other.conf", {{T::Include, "./other.conf"}, {T::EOF_, ""}}},
      {"include-upper-quoted", "INCLUDE 'x.conf'", {{T::Include, "x.conf"}, {T::EOF_, ""}}},
      {"include-as-key", "include: 5", {{T::Key, "include"}, {T::Integer, "5"}, {T::EOF_, ""}}},
      {"include-quoted-key", "\"include\" 5", {{T::Key, "include"}, {T::Integer, "5"}, {T::EOF_, ""}}},
      {"include-in-map", "m { include x.conf }",
       {{T::Key, "m"}, {T::MapStart, ""}, {T::Include, "x.conf"}, {T::MapEnd, ""}, {T::EOF_, ""}}},
      {"braces", "{ a: 1 }", {{T::Key, "a"}, {T::Integer, "1"}, {T::EOF_, ""}}},
      {"braces-own-line", "{\na: 1\n}", {{T::Key, "a"}, {T::Integer, "1"}, {T::Key, "}"}, {T::EOF_, ""}}},
      {"comment", "# note", {{T::CommentStart, ""}, {T::Text, " note"}, {T::EOF_, ""}}},
      {"slash-comment", "a: 1 // note",
       {{T::Key, "a"}, {T::Integer, "1"}, {T::CommentStart, ""}, {T::Text, " note"}, {T::EOF_, ""}}},
      {"key-no-value", "a =", {{T::Key, "a"}, {T::String, ""}, {T::EOF_, ""}}},
      {"map", "m { x = 1; y: \"s\" }",
       {{T::Key, "m"}, {T::MapStart, ""}, {T::Key, "x"}, {T::Integer, "1"}, {T::Key, "y"}, {T::String, "s"},
        {T::MapEnd, ""}, {T::EOF_, ""}}},
      {"quoted-map-key", "m { 'a b': 1 }", {{T::Key, "m"}, {T::MapStart, ""}, {T::Key, "a b"}, {T::Integer, "1"}, {T::MapEnd, ""}, {T::EOF_, ""}}},
      {"unterminated-quote", "a: \"", {{T::Key, "a"}, {T::EOF_, ""}}},
  };
  for (const auto& c : cases) EXPECT_EQ(kinds(c.in), c.want) << c.name << ": " << c.in;
}

// Only the last item is compared, so items emitted before the error are not checked here. End of
// input can appear in a message as a zero character, which is why one expected text is built by
// appending that character to a std::string: a plain literal would be cut at that byte.
TEST(Lexer, Errors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a: 2m30s", "Expected a top-level value to end with a new line, comment or EOF, but got '3' instead."},
      {"a: 12-34", "All ISO8601 dates must be in full Zulu form."},
      {"a: 2019-01-02\n", "Expected 'T' in ISO8601 datetime, but found '\\n' instead."},
      {"a: 2019-0x", "Expected digit in ISO8601 datetime, but found 'x' instead."},
      {"a: .5", "Floats must start with a digit"},
      {"a: -.5", "Floats must start with a digit, not '.'."},
      {"a: -x", "Expected a digit but got 'x'."},
      {"a: 1.x", "Floats must have a digit after the '.', but got 'x' instead."},
      {"a: [,1]", "Unexpected array value terminator ','."},
      {"a: [1 2]", "Expected an array value terminator \",\" or an array terminator \"]\", but got '2' instead."},
      {"a: {x: 1", std::string("Expected a map value terminator \",\" or a map terminator \"}\", but got '") + '\0' +
                       "' instead."},
      {"a: {x", "Unexpected EOF processing map."},
      {"a: {x ,}", "Unexpected map value terminator \",\"."},
      {"a: {]}", "Unexpected array end ']' processing map."},
      {"a: {:}", "Unexpected key separator ':'."},
      {":a", "Unexpected key separator ':'"},
      {"/", "Unexpected EOF."},
      {"a: 1 / b", "Expected a top-level value to end with a new line, comment or EOF, but got 'b' instead."},
      {"a: \"abc", "Unexpected EOF."},
      {"a:\n1", "Expected value but found new line"},
      {"a: (\nabc", "Unexpected EOF processing block."},
      {"a: \"\\q\"",
       "Invalid escape character 'q'. Only the following escape characters are allowed: \\xXX, \\t, \\n, \\r, \\\", "
       "\\\\."},
      {"a: \"\\x4\n\"", "Expected two hexadecimal digits after '\\x', but hit end of line"},
      {"a: \"\\xzz\"", "Expected two hexadecimal digits after '\\x', but got 'zz'"},
      {"include [x]", "Expected include value but found start of an array"},
      {"include {x}", "Expected include value but found start of a map"},
      {"include (x)", "Expected include value but found start of a block"},
      {"include 5", "Expected include value but found start of a number"},
      {"include \\x", "Expected include value but found escape sequence"},
  };
  for (const auto& [in, want] : cases) {
    auto items = lexAll(in);
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(items.back().typ, T::Error) << in;
    EXPECT_EQ(items.back().val, want) << in;
  }
}

TEST(Lexer, Positions) {
  auto items = lexAll("ab: 1\nab: 1\n  cd = \"x\\ty\"");
  ASSERT_GE(items.size(), 7u);
  EXPECT_EQ(items[0], (item{T::Key, "ab", 1, 0}));
  EXPECT_EQ(items[1], (item{T::Integer, "1", 1, 4}));
  EXPECT_EQ(items[2], (item{T::Key, "ab", 2, 1}));
  EXPECT_EQ(items[3], (item{T::Integer, "1", 2, 5}));
  EXPECT_EQ(items[4], (item{T::Key, "cd", 3, 3}));
  // The text is one byte shorter than its source, so the position is one larger.
  EXPECT_EQ(items[5], (item{T::String, "x\ty", 3, 10}));
  EXPECT_EQ(items[0].String(), "(Key, 'ab', 1, 0)");
}

TEST(Lexer, MultiLineTextReportsEndLine) {
  auto items = lexAll("a: 'x\ny'\nb: 1");
  ASSERT_GE(items.size(), 3u);
  EXPECT_EQ(items[1].typ, T::String);
  EXPECT_EQ(items[1].val, "x\ny");
  EXPECT_EQ(items[1].line, 2);
  EXPECT_EQ(items[2], (item{T::Key, "b", 3, 1}));
}

TEST(Lexer, ByteOrderMarkIsPartOfFirstKey) {
  // The literal is split because a hex escape takes in all hex digits that follow, so the letter a
  // would become part of the last escape.
  auto items = lexAll("\xEF\xBB\xBF" "a: 1");
  EXPECT_EQ(items[0].typ, T::Key);
  EXPECT_EQ(items[0].val, "\xEF\xBB\xBF" "a");
}

TEST(Lexer, KeepsReturningEOFAfterTheEnd) {
  lexer lx("a: [");
  item it;
  // Ten calls are more than this short text has items, so the last ones run past the end and must
  // still give EOF.
  for (int i = 0; i < 10; i++) it = lx.nextItem();
  EXPECT_EQ(it.typ, T::EOF_);
}

}  // namespace
}  // namespace torvan::broker::server::vuzivo::conf
