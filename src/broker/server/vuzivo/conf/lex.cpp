/*
 * Splits configuration text into items such as keys, values, brackets and comments. nextItem runs
 * a state machine: step handles one state, may queue an item and returns the state that follows.
 * Text between start_ and pos_, together with the decoded pieces in stringParts_, is what emit
 * turns into the next item. A stack holds the states to return to, so a state that begins a value,
 * comment or include relies on a push made before it and ends with pop. State None ends the run,
 * after the end of input or after the first error.
 */
#include "broker/server/vuzivo/conf/lex.h"

#include <fmt/format.h>

#include <array>

namespace torvan::broker::server::vuzivo::conf {

// Top-level and map states are kept apart because their end rules differ: the end of input between
// entries is normal at the top level but an error inside a map. None means that there is nothing
// left to run.
enum class lexer::state : unsigned char {
  None,
  Top,
  TopValueEnd,
  KeyStart,
  DubQuotedKey,
  QuotedKey,
  Key,
  KeyEnd,
  Value,
  ArrayValue,
  ArrayValueEnd,
  ArrayEnd,
  MapKeyStart,
  MapQuotedKey,
  MapDubQuotedKey,
  MapKey,
  MapKeyEnd,
  MapValue,
  MapValueEnd,
  MapEnd,
  QuotedString,
  DubQuotedString,
  String,
  StringEscape,
  StringBinary,
  Block,
  NumberOrDateOrStringOrIPStart,
  NumberOrDateOrStringOrIP,
  ConvenientNumber,
  DateAfterYear,
  NegNumberStart,
  NegNumber,
  FloatStart,
  Float,
  IPAddr,
  CommentStart,
  Comment,
  IncludeStart,
  Include,
  IncludeQuotedString,
  IncludeDubQuotedString,
  IncludeString,
};

namespace {

using rune = char32_t;
using S = lexer::state;

// next() returns this at the end of the input. A NUL byte in the text decodes to the same value,
// so the states react to it as they do to the end.
constexpr rune kEof = 0;

bool isBlank(rune r) { return r == '\t' || r == ' '; }
// Either character counts by itself, so CR LF is seen as two line ends; the states after a value
// take the second as empty space.
bool isNL(rune r) { return r == '\n' || r == '\r'; }
bool isKeySeparator(rune r) { return r == ':' || r == '='; }
bool isNumberSuffix(rune r) { return r == 'k' || r == 'K' || r == 'm' || r == 'M' || r == 'g' || r == 'G'; }

// A character as message text: LF as "\n", the end marker as U+0000.
std::string runeText(rune r) {
  if (r == '\n') return "\\n";
  std::string out;
  // Encodes as UTF-8 by size: U+00E9 becomes 0xC3 (0xC0 | 3) and 0xA9 (0x80 | 0x29).
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
  return out;
}

// Decodes one UTF-8 character; an invalid sequence reads as U+FFFD of width 1.
rune decodeRune(std::string_view s, size_t& width) {
  // Reads the first byte unchecked, so s must not be empty; next() tests for the end before it
  // calls.
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) { width = 1; return b0; }
  // The bounds test makes a sequence cut off by the end of the input count as invalid instead of
  // reading past it.
  auto cont = [&](size_t i) { return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
  auto cb = [&](size_t i) { return static_cast<rune>(static_cast<unsigned char>(s[i]) & 0x3F); };
  // Starts at 0xC2 because 0xC0 and 0xC1 could only encode ASCII characters in an overlong form.
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) { width = 2; return ((b0 & 0x1F) << 6) | cb(1); }
  if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
    rune r = ((b0 & 0x0F) << 12) | (cb(1) << 6) | cb(2);
    // Rejects overlong forms below U+0800 and the UTF-16 surrogates, which are not characters.
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) { width = 3; return r; }
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    rune r = ((b0 & 0x07) << 18) | (cb(1) << 12) | (cb(2) << 6) | cb(3);
    if (r >= 0x10000 && r <= 0x10FFFF) { width = 4; return r; }
  }
  // Width 1 makes the lexer go on at the very next byte. Item text is cut from the input and not
  // built from decoded characters, so the bad byte itself stays in the item.
  width = 1;
  return 0xFFFD;
}

std::string quoteQ(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') { out.push_back('\\'); out.push_back(c); }
    else out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

// Includes line ends, unlike isBlank. A state that skips with this function runs on across lines,
// while one that uses isBlank stops at the end of the line.
bool isUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool isUnicodeDigit(char32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9';
  // First code point of each block of ten decimal digits (category Nd).
  static constexpr std::array<char32_t, 44> zeros = {
      0x660,   0x6F0,   0x7C0,   0x966,   0x9E6,   0xA66,   0xAE6,   0xB66,   0xBE6,   0xC66,   0xCE6,
      0xD66,   0xDE6,   0xE50,   0xED0,   0xF20,   0x1040,  0x1090,  0x17E0,  0x1810,  0x1946,  0x19D0,
      0x1A80,  0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,  0xA8D0,  0xA900,  0xA9D0,  0xA9F0,
      0xAA50,  0xABF0,  0xFF10,  0x104A0, 0x10D30, 0x11066, 0x110F0, 0x11136, 0x111D0, 0x1D7CE, 0x1E950};
  // U+0665, for instance, falls in the block from 0x660 to 0x669. Item text keeps such digits as
  // they were written.
  for (char32_t z : zeros)
    if (r >= z && r < z + 10) return true;
  // This range holds five runs of ten digits without a gap, of which the table covers just the
  // first.
  return r >= 0x1D7CE && r <= 0x1D7FF;  // mathematical digits
}

// The enum value is the index, so the names must stay in the order of itemType. A value past the
// table gives "Unknown".
std::string_view itemTypeName(itemType t) {
  static constexpr std::array<std::string_view, 17> names = {
      "Error", "NIL", "EOF", "Key", "Text", "String", "Bool", "Integer", "Float",
      "DateTime", "ArrayStart", "ArrayEnd", "MapStart", "MapEnd", "CommentStart", "Variable", "Include"};
  auto i = static_cast<size_t>(t);
  return i < names.size() ? names[i] : std::string_view("Unknown");
}

std::string item::String() const {
  return fmt::format("({}, '{}', {}, {})", itemTypeName(typ), val, line, pos);
}

lexer::lexer(std::string_view input) : input_(input), state_(S::Top), stringStateFn_(S::String) {}

// Runs steps until one queues an item, as many steps only move the position. Queued items go out
// before the stop is looked at, so an Error is delivered first and the calls after it return EOF.
item lexer::nextItem() {
  while (items_.empty()) {
    if (stopped_ || state_ == S::None) return item{itemType::EOF_, "", line_, 0};
    state_ = step(state_);
    if (state_ == S::None) stopped_ = true;
  }
  item it = std::move(items_.front());
  items_.pop_front();
  return it;
}

lexer::rune lexer::next() {
  if (pos_ >= input_.size()) {
    width_ = 0;
    return kEof;
  }
  // lstart_ is the index of the line feed itself, so the first character of a later line has
  // position 1.
  if (input_[pos_] == '\n') {
    line_++;
    lstart_ = pos_;
  }
  rune r = decodeRune(input_.substr(pos_), width_);
  pos_ += width_;
  return r;
}

// Undoes one next(), using the width that call left behind. A second backup, or one straight after
// peek, would step by a stale width. At the end of the input the width is 0 and nothing moves. The
// line count is put back, but lstart_ is not; emit measures from ilstart_, so a line feed that was
// merely looked at does not shift the item's position.
void lexer::backup() {
  pos_ -= width_;
  if (pos_ < input_.size() && input_[pos_] == '\n') line_--;
}

lexer::rune lexer::peek() {
  rune r = next();
  backup();
  return r;
}

// Drops the text read since start_ and makes the current place the start of the next item, for its
// text as well as its position.
void lexer::ignore() {
  start_ = pos_;
  ilstart_ = lstart_;
}

// An empty stack becomes an Error item, and the None that errorf returns stops the machine.
lexer::state lexer::pop() {
  if (stack_.empty()) return errorf("Unexpected end of value.");
  state s = stack_.back();
  stack_.pop_back();
  return s;
}

// Puts the decoded pieces first, then the raw text since the last one. It clears nothing; that is
// left to emitString.
std::string lexer::pending() const {
  std::string out;
  for (const auto& p : stringParts_) out += p;
  if (pos_ > start_) out.append(input_.substr(start_, pos_ - start_));
  return out;
}

// The position is the current place minus line start and text length. In "a:1\nbc:2" the line feed
// is at 3 and key bc ends at 6, which gives 6 - 3 - 2 = 1. Signed arithmetic keeps a small
// difference from wrapping. The line is the one where the item ends.
void lexer::emit(itemType t) {
  std::string val = pending();
  int position = static_cast<int>(static_cast<long long>(pos_) - static_cast<long long>(ilstart_) -
                                  static_cast<long long>(val.size()));
  items_.push_back(item{t, std::move(val), line_, position});
  start_ = pos_;
  ilstart_ = lstart_;
}

// Strings that may hold escapes must end here and not in plain emit: pieces left in stringParts_
// would be put in front of the next item.
void lexer::emitString() {
  emit(itemType::String);
  stringParts_.clear();
}

// Saves the text before the last offset bytes and skips those bytes. For ab\t, read up to the
// backslash, pos_ is 3 and offset 1, so "ab" is kept and the backslash is not. Two escapes in a
// row leave nothing between them, and no empty piece is added.
void lexer::addCurrentStringPart(int offset) {
  size_t end = pos_ - static_cast<size_t>(offset);
  if (end > start_) stringParts_.emplace_back(input_.substr(start_, end - start_));
  start_ = pos_;
}

// Replaces the escape as written with its decoded form: start_ moves past the source characters,
// so pending() does not add them again.
void lexer::addStringPart(std::string s) {
  stringParts_.push_back(std::move(s));
  start_ = pos_;
}

// Positions are measured from lstart_, the line being read, since an error marks where reading
// stopped and not where an item began. Returning None makes the first error the last step.
lexer::state lexer::errorf(std::string msg) {
  items_.push_back(item{itemType::Error, std::move(msg), line_,
                        static_cast<int>(static_cast<long long>(pos_) - static_cast<long long>(lstart_))});
  return S::None;
}

// Called when white space ends a bare key. "include" in any letter case yields no Key item and
// leads to the include states instead. A separator right after the word does not come here, so
// "include: x" is an ordinary key. doPush is for maps, where no return state has been pushed yet;
// at the top level Top has already pushed TopValueEnd.
lexer::state lexer::keyCheckKeyword(state fallThrough, state pushed, bool doPush) {
  std::string key(input_.substr(start_, pos_ - start_));
  for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (key == "include") {
    ignore();
    if (doPush) push(pushed);
    return S::IncludeStart;
  }
  emit(itemType::Key);
  return fallThrough;
}

// Performs one transition. Value states finish with pop(), so the caller of Value must first push
// the state that checks what may follow the value. Characters are taken with next() and given back
// with backup() when the following state has to see them.
lexer::state lexer::step(state s) {
  switch (s) {
    case S::None:
      return S::None;

    case S::Top: {
      rune r = next();
      if (isUnicodeSpace(r)) { ignore(); return S::Top; }
      switch (r) {
        // An opening brace around the whole text is skipped without an item; TopValueEnd accepts
        // the closing one in the same way.
        case '{': ignore(); return S::Top;
        // Comment ends with pop(), so the state to resume must be pushed before it starts.
        case '#': push(S::Top); return S::CommentStart;
        case '/': {
          rune rn = next();
          if (rn == '/') { push(S::Top); return S::CommentStart; }
          backup();
          [[fallthrough]];
        }
        case kEof:
          if (hasPending()) return errorf("Unexpected EOF.");
          emit(itemType::EOF_);
          return S::None;
        default: break;
      }
      // Gives the first character of the key back to KeyStart. The pushed state is reached when
      // the value after the key calls pop().
      backup();
      push(S::TopValueEnd);
      return S::KeyStart;
    }

    case S::TopValueEnd: {
      rune r = next();
      if (r == '#') { push(S::Top); return S::CommentStart; }
      if (r == '/') {
        rune rn = next();
        if (rn == '/') { push(S::Top); return S::CommentStart; }
        backup();
        return S::TopValueEnd;
      }
      if (isBlank(r)) return S::TopValueEnd;
      // At the end of the input this goes back to Top, which reads the end again and emits the EOF
      // item.
      if (isNL(r) || r == kEof || r == ';' || r == ',' || r == '}') { ignore(); return S::Top; }
      return errorf(fmt::format(
          "Expected a top-level value to end with a new line, comment or EOF, but got '{}' instead.", runeText(r)));
    }

    case S::KeyStart: {
      rune r = peek();
      if (isKeySeparator(r)) return errorf(fmt::format("Unexpected key separator '{}'", runeText(r)));
      if (isUnicodeSpace(r)) { next(); ignore(); return S::KeyStart; }
      if (r == '"') { next(); ignore(); return S::DubQuotedKey; }
      if (r == '\'') { next(); ignore(); return S::QuotedKey; }
      // Marks the start before the first character is taken, so that it belongs to the key.
      ignore();
      next();
      return S::Key;
    }

    case S::DubQuotedKey:
    case S::QuotedKey: {
      // Quoted keys know no escapes: a backslash is an ordinary character. The key is emitted
      // before the closing quote is read, which keeps the quote out of the text.
      rune quote = s == S::DubQuotedKey ? '"' : '\'';
      rune r = peek();
      if (r == quote) { emit(itemType::Key); next(); ignore(); return S::KeyEnd; }
      if (r == kEof) {
        if (hasPending()) return errorf("Unexpected EOF.");
        emit(itemType::EOF_);
        return S::None;
      }
      next();
      return s;
    }

    case S::Key: {
      rune r = peek();
      if (isUnicodeSpace(r)) return keyCheckKeyword(S::KeyEnd, S::None, false);
      if (isKeySeparator(r) || r == kEof) { emit(itemType::Key); return S::KeyEnd; }
      next();
      return S::Key;
    }

    // The separator is optional: after "port 4222" the digit is given back and starts the value.
    // Line ends are skipped here, but once a separator has been read Value rejects a line end at
    // the top level.
    case S::KeyEnd: {
      rune r = next();
      if (isUnicodeSpace(r)) { ignore(); return S::KeyEnd; }
      if (isKeySeparator(r)) { ignore(); return S::Value; }
      if (r == kEof) { emit(itemType::EOF_); return S::None; }
      backup();
      return S::Value;
    }

    case S::Value: {
      rune r = next();
      if (isBlank(r)) { ignore(); return S::Value; }
      switch (r) {
        // Dropping the bracket first gives the start item an empty text.
        case '[': ignore(); emit(itemType::ArrayStart); return S::ArrayValue;
        case '{': ignore(); emit(itemType::MapStart); return S::MapKeyStart;
        case '\'': ignore(); return S::QuotedString;
        // Remembers the string state to which StringEscape and StringBinary must return, since
        // both serve quoted and bare strings.
        case '"': ignore(); stringStateFn_ = S::DubQuotedString; return S::DubQuotedString;
        // The minus sign is not ignored, so it stays in the text of the number.
        case '-': return S::NegNumberStart;
        case '(': ignore(); return S::Block;
        case '.': return errorf("Floats must start with a digit");
        default: break;
      }
      if (isUnicodeDigit(r)) { backup(); return S::NumberOrDateOrStringOrIPStart; }
      if (isNL(r)) return errorf("Expected value but found new line");
      backup();
      stringStateFn_ = S::String;
      return S::String;
    }

    case S::ArrayValue: {
      rune r = next();
      if (isUnicodeSpace(r)) { ignore(); return S::ArrayValue; }
      switch (r) {
        case '#': push(S::ArrayValue); return S::CommentStart;
        case '/': {
          rune rn = next();
          if (rn == '/') { push(S::ArrayValue); return S::CommentStart; }
          backup();
          [[fallthrough]];
        }
        case ',': return errorf("Unexpected array value terminator ','.");
        // Reached for an empty array and also after a trailing comma or line end, which are both
        // allowed.
        case ']': return S::ArrayEnd;
        default: break;
      }
      backup();
      push(S::ArrayValueEnd);
      return S::Value;
    }

    case S::ArrayValueEnd: {
      rune r = next();
      if (isBlank(r)) { ignore(); return S::ArrayValueEnd; }
      if (r == '#') { push(S::ArrayValueEnd); return S::CommentStart; }
      if (r == '/') {
        rune rn = next();
        if (rn == '/') { push(S::ArrayValueEnd); return S::CommentStart; }
        backup();
        ignore();
        return S::ArrayValue;
      }
      // A line end separates array values just as a comma does.
      if (r == ',' || isNL(r)) { ignore(); return S::ArrayValue; }
      if (r == ']') return S::ArrayEnd;
      return errorf(fmt::format(
          "Expected an array value terminator {} or an array terminator {}, but got '{}' instead.", quoteQ(","),
          quoteQ("]"), runeText(r)));
    }

    // pop() returns to whatever surrounded this array: in "a: [1, [2]]" the inner one goes back to
    // ArrayValueEnd and the outer one to TopValueEnd.
    case S::ArrayEnd:
      ignore();
      emit(itemType::ArrayEnd);
      return pop();

    case S::MapKeyStart: {
      rune r = peek();
      if (isKeySeparator(r)) return errorf(fmt::format("Unexpected key separator '{}'.", runeText(r)));
      if (r == ']') return errorf("Unexpected array end ']' processing map.");
      if (isUnicodeSpace(r)) { next(); ignore(); return S::MapKeyStart; }
      switch (r) {
        case '}': next(); ignore(); return S::MapEnd;
        case '#': next(); push(S::MapKeyStart); return S::CommentStart;
        case '/': {
          next();
          rune rn = next();
          if (rn == '/') { push(S::MapKeyStart); return S::CommentStart; }
          backup();
          break;
        }
        case '\'': next(); ignore(); return S::MapQuotedKey;
        case '"': next(); ignore(); return S::MapDubQuotedKey;
        // A map must be closed, so the end is an error here and not an EOF item.
        case kEof: return errorf("Unexpected EOF processing map.");
        default: break;
      }
      ignore();
      next();
      return S::MapKey;
    }

    case S::MapQuotedKey:
    case S::MapDubQuotedKey: {
      rune quote = s == S::MapDubQuotedKey ? '"' : '\'';
      rune r = peek();
      if (r == kEof) return errorf("Unexpected EOF processing map.");
      if (r == quote) { emit(itemType::Key); next(); ignore(); return S::MapKeyEnd; }
      next();
      return s;
    }

    case S::MapKey: {
      rune r = peek();
      // Passes MapValueEnd to be pushed, because in a map the return state is otherwise not pushed
      // before MapValue.
      if (isUnicodeSpace(r)) return keyCheckKeyword(S::MapKeyEnd, S::MapValueEnd, true);
      if (isKeySeparator(r)) { emit(itemType::Key); return S::MapKeyEnd; }
      if (r == kEof) return errorf("Unexpected EOF processing map.");
      next();
      return S::MapKey;
    }

    case S::MapKeyEnd: {
      rune r = next();
      if (isUnicodeSpace(r)) { ignore(); return S::MapKeyEnd; }
      if (isKeySeparator(r)) { ignore(); return S::MapValue; }
      backup();
      return S::MapValue;
    }

    case S::MapValue: {
      rune r = next();
      // Skips line ends too, so in a map the value may stand on a later line than its key, even
      // after a separator.
      if (isUnicodeSpace(r)) { ignore(); return S::MapValue; }
      if (r == ',') return errorf(fmt::format("Unexpected map value terminator {}.", quoteQ(",")));
      if (r == '}') { ignore(); return S::MapEnd; }
      backup();
      push(S::MapValueEnd);
      return S::Value;
    }

    case S::MapValueEnd: {
      rune r = next();
      if (isBlank(r)) { ignore(); return S::MapValueEnd; }
      if (r == '#') { push(S::MapValueEnd); return S::CommentStart; }
      if (r == '/') {
        rune rn = next();
        if (rn == '/') { push(S::MapValueEnd); return S::CommentStart; }
        backup();
        ignore();
        return S::MapKeyStart;
      }
      // A line end, comma or semicolon finishes an entry. MapKeyStart skips further white space,
      // so blank lines between entries do no harm.
      if (r == ';' || r == ',' || isNL(r)) { ignore(); return S::MapKeyStart; }
      if (r == '}') { ignore(); return S::MapEnd; }
      return errorf(fmt::format(
          "Expected a map value terminator {} or a map terminator {}, but got '{}' instead.", quoteQ(","),
          quoteQ("}"), runeText(r)));
    }

    case S::MapEnd:
      ignore();
      emit(itemType::MapEnd);
      return pop();

    // Single quotes keep text raw: 'raw \t' yields a backslash and a t. No pieces are collected,
    // so plain emit is enough.
    case S::QuotedString: {
      rune r = next();
      if (r == '\'') { backup(); emit(itemType::String); next(); ignore(); return pop(); }
      if (r == kEof) {
        if (hasPending()) return errorf("Unexpected EOF.");
        emit(itemType::EOF_);
        return S::None;
      }
      return S::QuotedString;
    }

    case S::DubQuotedString: {
      rune r = next();
      // Leaves out one byte, the backslash just read, and saves the text before it.
      if (r == '\\') { addCurrentStringPart(1); return S::StringEscape; }
      if (r == '"') { backup(); emitString(); next(); ignore(); return pop(); }
      if (r == kEof) {
        if (hasPending()) return errorf("Unexpected EOF.");
        emit(itemType::EOF_);
        return S::None;
      }
      return S::DubQuotedString;
    }

    case S::String: {
      rune r = next();
      if (r == '\\') { addCurrentStringPart(1); return S::StringEscape; }
      // A bare string ends at a blank, so text with spaces needs quotes. The ending character is
      // given back for the state after the value to judge.
      if (isNL(r) || r == kEof || r == ';' || r == ',' || r == ']' || r == '}' || isBlank(r)) {
        backup();
        // Text with an escape is always a String: tru\x65 does not become a Bool.
        if (!stringParts_.empty()) {
          emitString();
        } else {
          // The comparison uses a lower-case copy, while the item keeps the original spelling,
          // such as NO. An empty run, as in "a: ;", gives an empty String.
          std::string v(input_.substr(start_, pos_ - start_));
          std::string lower = v;
          for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          if (lower == "true" || lower == "false" || lower == "on" || lower == "off" || lower == "yes" ||
              lower == "no") {
            emit(itemType::Bool);
          } else if (!v.empty() && v[0] == '$') {
            // Takes the dollar sign out of the text, so $x is emitted as the variable name x.
            start_++;
            emit(itemType::Variable);
          } else {
            emitString();
          }
        }
        return pop();
      }
      if (r == '\'') { backup(); emitString(); next(); ignore(); return pop(); }
      return S::String;
    }

    case S::StringEscape: {
      rune r = next();
      switch (r) {
        case 'x': return S::StringBinary;
        case 't': addStringPart("\t"); return stringStateFn_;
        case 'n': addStringPart("\n"); return stringStateFn_;
        case 'r': addStringPart("\r"); return stringStateFn_;
        case '"': addStringPart("\""); return stringStateFn_;
        case '\\': addStringPart("\\"); return stringStateFn_;
        default: break;
      }
      return errorf(fmt::format(
          "Invalid escape character '{}'. Only the following escape characters are allowed: \\xXX, \\t, \\n, \\r, "
          "\\\", \\\\.",
          runeText(r)));
    }

    case S::StringBinary: {
      rune r = next();
      if (isNL(r)) return errorf("Expected two hexadecimal digits after '\\x', but hit end of line");
      r = next();
      if (isNL(r)) return errorf("Expected two hexadecimal digits after '\\x', but hit end of line");
      // Takes the last two bytes, not the two characters read, so a multi-byte character fails the
      // hex test. At the end of the input next() does not advance; after \x4 the two bytes are
      // "x4", which also fails.
      size_t offset = pos_ >= 2 ? pos_ - 2 : 0;
      std::string_view hex = input_.substr(offset, pos_ - offset);
      auto hexVal = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      if (hex.size() != 2 || hexVal(hex[0]) < 0 || hexVal(hex[1]) < 0)
        return errorf(fmt::format("Expected two hexadecimal digits after '\\x', but got '{}'", hex));
      // \x41 gives 4 * 16 + 1 = 65, the letter A. One byte is added whatever its value, so the
      // string need not be valid UTF-8.
      addStringPart(std::string(1, static_cast<char>(hexVal(hex[0]) * 16 + hexVal(hex[1]))));
      return stringStateFn_;
    }

    case S::Block: {
      rune r = next();
      if (r == ')') {
        // A ")" closes the block only alone on its line: after a line feed and
        // before a line feed or the end. It is never part of the text.
        size_t close = pos_ - 1;
        bool afterLF = close > 0 && input_[close - 1] == '\n';
        bool beforeEnd = close + 1 >= input_.size() || input_[close + 1] == '\n' || input_[close + 1] == '\0';
        if (afterLF && beforeEnd) {
          // Moves back before the parenthesis so that emit leaves it out, then past it. The line
          // feeds after "(" and before ")" remain in the text.
          pos_ = close;
          emit(itemType::String);
          pos_ = close + 1;
          ignore();
          return pop();
        }
        return S::Block;
      }
      if (r == kEof) return errorf("Unexpected EOF processing block.");
      return S::Block;
    }

    case S::NumberOrDateOrStringOrIPStart: {
      rune r = next();
      if (!isUnicodeDigit(r)) {
        if (r == '.') return errorf("Floats must start with a digit, not '.'.");
        return errorf(fmt::format("Expected a digit but got '{}'.", runeText(r)));
      }
      return S::NumberOrDateOrStringOrIP;
    }

    case S::NumberOrDateOrStringOrIP: {
      rune r = next();
      if (r == '-') {
        // Five bytes are four year digits and the dash, as in "2019-". With fewer or more digits a
        // dash is an error.
        if (pos_ - start_ != 5) return errorf("All ISO8601 dates must be in full Zulu form.");
        return S::DateAfterYear;
      }
      if (isUnicodeDigit(r)) return S::NumberOrDateOrStringOrIP;
      if (r == '.') return S::FloatStart;
      if (isNumberSuffix(r)) return S::ConvenientNumber;
      // Any other character turns the run into a bare string. start_ has not moved, so 10s comes
      // out whole as the String "10s".
      if (!(isNL(r) || r == kEof || r == '}' || r == ']' || r == ';' || r == ',' || isBlank(r))) {
        stringStateFn_ = S::String;
        return S::String;
      }
      backup();
      emit(itemType::Integer);
      return pop();
    }

    // Accepts any number of b or B after the size letter and keeps the suffix in the text, as in
    // 2MB. For 1kx the item is "1k", and the state after the value then rejects the x.
    case S::ConvenientNumber: {
      rune r = next();
      if (r == 'b' || r == 'B') return S::ConvenientNumber;
      backup();
      emit(itemType::Integer);
      return pop();
    }

    case S::DateAfterYear: {
      // The pattern for what follows the year and its dash; 0 stands for any digit, and the rest
      // must match exactly. It checks the shape and not the ranges, and has no room for fractions
      // or zone offsets.
      static constexpr std::string_view format = "00-00T00:00:00Z";
      for (char f : format) {
        rune r = next();
        if (f == '0') {
          if (!isUnicodeDigit(r))
            return errorf(fmt::format("Expected digit in ISO8601 datetime, but found '{}' instead.", runeText(r)));
        } else if (static_cast<rune>(f) != r) {
          return errorf(fmt::format("Expected '{}' in ISO8601 datetime, but found '{}' instead.",
                                    runeText(static_cast<rune>(f)), runeText(r)));
        }
      }
      emit(itemType::DateTime);
      return pop();
    }

    case S::NegNumberStart: {
      rune r = next();
      if (!isUnicodeDigit(r)) {
        if (r == '.') return errorf("Floats must start with a digit, not '.'.");
        return errorf(fmt::format("Expected a digit but got '{}'.", runeText(r)));
      }
      return S::NegNumber;
    }

    // Unlike a positive number, this has no way over to a date or a bare string: -5x yields the
    // Integer -5, and the x is rejected afterwards.
    case S::NegNumber: {
      rune r = next();
      if (isUnicodeDigit(r)) return S::NegNumber;
      if (r == '.') return S::FloatStart;
      if (isNumberSuffix(r)) return S::ConvenientNumber;
      backup();
      emit(itemType::Integer);
      return pop();
    }

    case S::FloatStart: {
      rune r = next();
      // A digit must follow the dot, so "1." is an error and not a float.
      if (!isUnicodeDigit(r))
        return errorf(
            fmt::format("Floats must have a digit after the '.', but got '{}' instead.", runeText(r)));
      return S::Float;
    }

    case S::Float: {
      rune r = next();
      if (isUnicodeDigit(r)) return S::Float;
      if (r == '.') return S::IPAddr;
      backup();
      emit(itemType::Float);
      return pop();
    }

    case S::IPAddr: {
      rune r = next();
      // The form is not checked, so 1.2.3 is a String as well.
      if (isUnicodeDigit(r) || r == '.' || r == ':' || r == '-') return S::IPAddr;
      backup();
      emit(itemType::String);
      return pop();
    }

    // A comment yields two items: an empty CommentStart without the marker, then a Text with the
    // rest of the line.
    case S::CommentStart:
      ignore();
      emit(itemType::CommentStart);
      return S::Comment;

    case S::Comment: {
      rune r = peek();
      // The line end is left unread because the interrupted state may need it: after "[1 # one" it
      // is what separates the value from the next.
      if (isNL(r) || r == kEof) { emit(itemType::Text); return pop(); }
      next();
      return S::Comment;
    }

    case S::IncludeStart: {
      rune r = next();
      // Skips blanks but not line ends, so the path must be on the same line as the keyword.
      if (isBlank(r)) { ignore(); return S::IncludeStart; }
      backup();
      return S::Include;
    }

    case S::Include: {
      rune r = next();
      switch (r) {
        case '\'': ignore(); return S::IncludeQuotedString;
        case '"': ignore(); return S::IncludeDubQuotedString;
        case '[': return errorf("Expected include value but found start of an array");
        case '{': return errorf("Expected include value but found start of a map");
        case '(': return errorf("Expected include value but found start of a block");
        case '-': return errorf("Expected include value but found start of a number");
        case '\\': return errorf("Expected include value but found escape sequence");
        default: break;
      }
      if (isUnicodeDigit(r)) return errorf("Expected include value but found start of a number");
      if (isNL(r)) return errorf("Expected include value but found new line");
      backup();
      return S::IncludeString;
    }

    case S::IncludeQuotedString:
    case S::IncludeDubQuotedString: {
      rune quote = s == S::IncludeDubQuotedString ? '"' : '\'';
      rune r = next();
      // The path is taken as written, with no escapes even in double quotes, and the closing quote
      // is dropped.
      if (r == quote) { backup(); emit(itemType::Include); next(); ignore(); return pop(); }
      if (r == kEof) {
        if (hasPending()) return errorf("Unexpected EOF.");
        emit(itemType::EOF_);
        return S::None;
      }
      return s;
    }

    case S::IncludeString: {
      rune r = next();
      // A comma or "]" does not end a bare path, unlike a bare string, so both become part of it.
      if (isNL(r) || r == kEof || r == ';' || r == '}' || isBlank(r)) {
        backup();
        emit(itemType::Include);
        return pop();
      }
      if (r == '\'') { backup(); emit(itemType::Include); next(); ignore(); return pop(); }
      return S::IncludeString;
    }
  }
  // Not reached for the listed states, since every case returns.
  return S::None;
}

}  // namespace torvan::broker::server::vuzivo::conf
