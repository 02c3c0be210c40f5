// Lexer of the message server's configuration language. It turns one text into
// items (type, text, line, position); the parser pulls them one at a time.
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace torvan::broker::server::vuzivo::conf {

enum class itemType : int {
  Error = 0,
  NIL = 1,
  EOF_ = 2,
  Key = 3,
  Text = 4,
  String = 5,
  Bool = 6,
  Integer = 7,
  Float = 8,
  DateTime = 9,
  ArrayStart = 10,
  ArrayEnd = 11,
  MapStart = 12,
  MapEnd = 13,
  CommentStart = 14,
  Variable = 15,
  Include = 16,
};

// Name of an item type as the text form of an item shows it.
std::string_view itemTypeName(itemType t);

struct item {
  itemType typ = itemType::NIL;
  std::string val;
  int line = 0;
  int pos = 0;

  // "(Type, 'text', line, pos)"
  std::string String() const;
  friend bool operator==(const item&, const item&) = default;
};

class lexer {
 public:
  explicit lexer(std::string_view input);

  // The next item. After an EOF or Error item it keeps returning EOF.
  item nextItem();

  enum class state : unsigned char;

 private:
  using rune = char32_t;
  static constexpr rune kEOF = 0;

  rune next();
  void backup();
  rune peek();
  void ignore();
  void push(state s) { stack_.push_back(s); }
  state pop();
  void emit(itemType t);
  void emitString();
  void addCurrentStringPart(int offset);
  void addStringPart(std::string s);
  bool hasPending() const { return pos_ > start_; }
  std::string pending() const;
  state errorf(std::string msg);
  state keyCheckKeyword(state fallThrough, state pushed, bool doPush);
  state step(state s);

  std::string_view input_;
  size_t start_ = 0;
  size_t pos_ = 0;
  size_t width_ = 0;
  int line_ = 1;
  state state_;
  bool stopped_ = false;
  std::deque<item> items_;
  std::vector<state> stack_;
  std::vector<std::string> stringParts_;
  state stringStateFn_;
  size_t lstart_ = 0;
  size_t ilstart_ = 0;
};

// Character classes shared with the parser.
bool isUnicodeSpace(char32_t r);
bool isUnicodeDigit(char32_t r);

}  // namespace torvan::broker::server::vuzivo::conf
