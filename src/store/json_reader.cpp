/*
 * Implements the Reader's byte-level work: skipping whitespace, checking literals, decoding
 * strings and escapes, parsing numbers, typed reads, stepping through containers and skipping
 * unknown values. Every failure is thrown as a ReadError. Syntax errors get their line and column
 * from position_of when they are raised. Data errors start unpositioned and receive the reader's
 * current position through fix. Typed reads first call whitespace() to see the next byte without
 * consuming it, then either consume a value of the expected kind or hand over to
 * peek_invalid_type, which reads the offending value to describe it. Nesting is bounded by enter
 * and leave.
 */
#include "store/json_reader.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "text/number.hpp"
#include "text/quote.hpp"
#include "text/utf8.hpp"

namespace qj::json {

namespace {

// The empty fallback is reached only for a value outside the enumeration.
std::string_view syntax_text(Syntax s) {
  switch (s) {
    case Syntax::EofWhileParsingList: return "EOF while parsing a list";
    case Syntax::EofWhileParsingObject: return "EOF while parsing an object";
    case Syntax::EofWhileParsingString: return "EOF while parsing a string";
    case Syntax::EofWhileParsingValue: return "EOF while parsing a value";
    case Syntax::ExpectedColon: return "expected `:`";
    case Syntax::ExpectedListCommaOrEnd: return "expected `,` or `]`";
    case Syntax::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case Syntax::ExpectedSomeIdent: return "expected ident";
    case Syntax::ExpectedSomeValue: return "expected value";
    case Syntax::ExpectedDoubleQuote: return "expected `\"`";
    case Syntax::InvalidEscape: return "invalid escape";
    case Syntax::InvalidNumber: return "invalid number";
    case Syntax::NumberOutOfRange: return "number out of range";
    case Syntax::InvalidUnicodeCodePoint: return "invalid unicode code point";
    case Syntax::ControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case Syntax::KeyMustBeAString: return "key must be a string";
    case Syntax::LoneLeadingSurrogateInHexEscape: return "lone leading surrogate in hex escape";
    case Syntax::TrailingComma: return "trailing comma";
    case Syntax::TrailingCharacters: return "trailing characters";
    case Syntax::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case Syntax::RecursionLimitExceeded: return "recursion limit exceeded";
  }
  return "";
}

// Shortest round-trip digits, written plainly for moderate exponents and as "1.5e30" otherwise; a whole
// number keeps ".0" so it still reads as a float.
std::string float_text(double v) {
  // Zero is handled first so that the sign of a negative zero survives.
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[64];
  // Shortest round-trip digits in scientific form, e.g. 1500.0 gives "1.5e+03". The loop below
  // strips the point to get digits "15", and atoi reads the exponent 3.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits.push_back(c);
  // atoi accepts the leading '+' or '-' that to_chars writes after the 'e'.
  int exp10 = std::atoi(std::string(sci.substr(epos + 1)).c_str());
  int length = static_cast<int>(digits.size());
  int kk = exp10 + 1;  // the value is 0.digits × 10^kk
  int exponent = kk - length;
  // Whole values with at most 16 integer digits are padded with zeros: 1500.0 has digits "15", kk
  // 4 and length 2, giving "15" + "00" + ".0" = "1500.0".
  if (exponent >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out += fmt::format("e{}", kk - 1);
  } else {
    out.push_back(digits[0]);
    out.push_back('.');
    out += digits.substr(1);
    out += fmt::format("e{}", kk - 1);
  }
  return out;
}

// U64 and I64 both read as "integer" in messages. Floats use float_text, so 1.0 shows as "1.0"
// rather than "1".
std::string unexpected_number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::U64: return fmt::format("integer `{}`", n.u);
    case Number::Kind::I64: return fmt::format("integer `{}`", n.i);
    case Number::Kind::F64: return fmt::format("floating point `{}`", float_text(n.f));
  }
  return {};
}

// This error is unpositioned; callers wrap it in fix so it takes the reader's current place.
ReadError invalid_type(std::string_view found, std::string_view expected) {
  return data_error(fmt::format("invalid type: {}, expected {}", found, expected));
}

// Produces "`Ipv6` or `Ipv4`" for two names and "one of `A`, `B`, `C`" for three or more.
std::string one_of(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

}  // namespace

// Rescans the input from its start on every call, so the cost grows with i. Lines count from 1,
// and the column is the number of bytes since the last newline.
void Reader::position_of(std::size_t i, std::size_t& line, std::size_t& column) const {
  line = 1;
  std::size_t line_start = 0;
  for (std::size_t k = 0; k < i; ++k) {
    if (in_[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  column = i - line_start;
}

// index_ already stands past the byte just read, so the reported column is that byte's 1-based
// place. For example, a bad byte at offset 0 gives column 1.
void Reader::error(Syntax s) const { throw at(std::string(syntax_text(s)), index_); }

void Reader::peek_error(Syntax s) const {
  // Adding one makes a peeked byte report the same column as a read one. At the end of input, the
  // position is capped at the input size.
  throw at(std::string(syntax_text(s)), std::min(in_.size(), index_ + 1));
}

ReadError Reader::at(std::string message, std::size_t i) const {
  ReadError e{std::move(message), true};
  position_of(i, e.line, e.column);
  return e;
}

// Errors that already carry a position, such as those raised deeper inside a value, keep it. Only
// unpositioned data errors take the current index.
ReadError Reader::fix(ReadError e) const {
  if (!e.positioned) {
    e.positioned = true;
    position_of(index_, e.line, e.column);
  }
  return e;
}

// Returns the first non-whitespace byte without consuming it, or none at the end of input.
std::optional<unsigned char> Reader::whitespace() {
  while (index_ < in_.size()) {
    char c = in_[index_];
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r')
      ++index_;
    else
      return static_cast<unsigned char>(c);
  }
  return std::nullopt;
}

void Reader::end() {
  // Any byte after the top-level value other than whitespace is refused.
  if (whitespace()) peek_error(Syntax::TrailingCharacters);
}

void Reader::enter() {
  // The counter starts at 128 and reaches 0 on the 128th open level, so at most 127 arrays or
  // objects can nest.
  if (--remaining_depth_ == 0) peek_error(Syntax::RecursionLimitExceeded);
}

void Reader::leave() { ++remaining_depth_; }

// The caller has already eaten the first letter. Running out of input gives EofWhileParsingValue,
// for example on "tru", while a wrong letter gives ExpectedSomeIdent, for example on "trux".
void Reader::ident(std::string_view rest) {
  for (char expected : rest) {
    auto c = next();
    if (!c) error(Syntax::EofWhileParsingValue);
    if (*c != static_cast<unsigned char>(expected)) error(Syntax::ExpectedSomeIdent);
  }
}

// Plain bytes are copied in runs up to the next quote, backslash or control byte. UTF-8 validity
// is checked once, on the whole decoded text at the closing quote, so that error is reported just
// past the quote.
std::string Reader::parse_str() {
  std::string out;
  while (true) {
    std::size_t start = index_;
    while (index_ < in_.size()) {
      auto c = static_cast<unsigned char>(in_[index_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++index_;
    }
    out.append(in_.substr(start, index_ - start));
    if (index_ == in_.size()) error(Syntax::EofWhileParsingString);
    auto c = static_cast<unsigned char>(in_[index_]);
    if (c == '"') {
      ++index_;
      if (!is_valid_utf8(out)) error(Syntax::InvalidUnicodeCodePoint);
      return out;
    }
    if (c == '\\') {
      ++index_;
      parse_escape(out);
    } else {
      // The control byte is consumed first so that error() points at it.
      ++index_;
      error(Syntax::ControlCharacterWhileParsingString);
    }
  }
}

uint16_t Reader::hex_escape() {
  // With fewer than four bytes left, the reader jumps to the end and reports EOF there.
  if (index_ + 4 > in_.size()) {
    index_ = in_.size();
    error(Syntax::EofWhileParsingString);
  }
  uint16_t n = 0;
  for (int k = 0; k < 4; ++k) {
    int v = hex_digit(in_[index_]);
    // Each digit is consumed before it is checked, so InvalidEscape points at the bad digit
    // itself. For example, "00e9" gives 0xE9.
    ++index_;
    if (v < 0) error(Syntax::InvalidEscape);
    n = static_cast<uint16_t>((n << 4) + v);
  }
  return n;
}

unsigned char Reader::next_or_eof() {
  auto c = next();
  if (!c) error(Syntax::EofWhileParsingString);
  return *c;
}

unsigned char Reader::peek_or_eof() {
  auto c = peek();
  if (!c) error(Syntax::EofWhileParsingString);
  return *c;
}

void Reader::parse_escape(std::string& out) {
  unsigned char c = next_or_eof();
  switch (c) {
    case '"': out.push_back('"'); return;
    case '\\': out.push_back('\\'); return;
    case '/': out.push_back('/'); return;
    case 'b': out.push_back('\b'); return;
    case 'f': out.push_back('\f'); return;
    case 'n': out.push_back('\n'); return;
    case 'r': out.push_back('\r'); return;
    case 't': out.push_back('\t'); return;
    case 'u': break;
    default: error(Syntax::InvalidEscape);
  }
  uint16_t n1 = hex_escape();
  // A trailing surrogate may not come first. Any value outside the surrogate ranges is a complete
  // code point and is appended directly.
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) error(Syntax::LoneLeadingSurrogateInHexEscape);
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    append_utf8(out, n1);
    return;
  }
  if (peek_or_eof() != '\\') {
    eat();
    error(Syntax::UnexpectedEndOfHexEscape);
  }
  eat();
  if (peek_or_eof() != 'u') {
    eat();
    error(Syntax::UnexpectedEndOfHexEscape);
  }
  eat();
  uint16_t n2 = hex_escape();
  if (n2 < 0xDC00 || n2 > 0xDFFF) error(Syntax::LoneLeadingSurrogateInHexEscape);
  // Combines the pair: D83D DE00 gives (0x3D << 10 | 0x200) + 0x10000 = 0x1F600.
  char32_t cp = ((static_cast<char32_t>(n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
  append_utf8(out, cp);
}

void Reader::ignore_str() {
  while (true) {
    while (index_ < in_.size()) {
      auto c = static_cast<unsigned char>(in_[index_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++index_;
    }
    if (index_ == in_.size()) error(Syntax::EofWhileParsingString);
    auto c = static_cast<unsigned char>(in_[index_]);
    if (c == '"') {
      ++index_;
      return;
    }
    if (c != '\\') error(Syntax::ControlCharacterWhileParsingString);
    ++index_;
    unsigned char e = next_or_eof();
    switch (e) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
      case 'u': hex_escape(); break;
      default: error(Syntax::InvalidEscape);
    }
  }
}

// start marks the first byte of the number, including any minus sign, so strtod can later reparse
// the whole text.
Number Reader::parse_integer(bool positive, std::size_t start) {
  auto first = next();
  if (!first) error(Syntax::EofWhileParsingValue);
  uint64_t sig = 0;
  bool is_float = false;
  bool mantissa_zero = true;
  if (*first == '0') {
    // A leading zero may not be followed by another digit, so "01" is refused.
    if (is_digit(peek_or_null())) peek_error(Syntax::InvalidNumber);
  } else if (*first >= '1' && *first <= '9') {
    sig = *first - '0';
    mantissa_zero = false;
    while (is_digit(peek_or_null())) {
      unsigned d = peek_or_null() - '0';
      // Once another digit would push the value past UINT64_MAX, accumulation stops and the number
      // becomes a float. For example, 18446744073709551616 reaches 1844674407370955161 with a next
      // digit of 6, which is greater than 5.
      if (sig > UINT64_MAX / 10 || (sig == UINT64_MAX / 10 && d > UINT64_MAX % 10)) is_float = true;
      if (!is_float) sig = sig * 10 + d;
      eat();
    }
  } else {
    error(Syntax::InvalidNumber);
  }
  unsigned char c = peek_or_null();
  if (c == '.') {
    is_float = true;
    eat();
    bool any = false;
    while (is_digit(peek_or_null())) {
      if (peek_or_null() != '0') mantissa_zero = false;
      eat();
      any = true;
    }
    // A point must be followed by at least one digit. "1." is refused at the next byte, or at EOF.
    if (!any) {
      if (peek())
        peek_error(Syntax::InvalidNumber);
      else
        peek_error(Syntax::EofWhileParsingValue);
    }
    c = peek_or_null();
  }
  if (c == 'e' || c == 'E') {
    is_float = true;
    eat();
    bool positive_exp = true;
    if (peek_or_null() == '+') {
      eat();
    } else if (peek_or_null() == '-') {
      eat();
      positive_exp = false;
    }
    auto d = next();
    if (!d) error(Syntax::EofWhileParsingValue);
    if (!is_digit(*d)) error(Syntax::InvalidNumber);
    int64_t exp = *d - '0';
    while (is_digit(peek_or_null())) {
      eat();
      exp = exp * 10 + (in_[index_ - 1] - '0');
      // An exponent this large is resolved without strtod. A zero mantissa or a negative exponent
      // gives a signed zero, so "1e-99999999999" becomes 0.0. A nonzero mantissa with a positive
      // exponent is out of range.
      if (exp > INT32_MAX) {
        // An exponent beyond any float: zero, unless it would be infinite.
        if (!mantissa_zero && positive_exp) error(Syntax::NumberOutOfRange);
        while (is_digit(peek_or_null())) eat();
        Number n{Number::Kind::F64};
        n.f = positive ? 0.0 : -0.0;
        return n;
      }
    }
  }
  Number n;
  if (is_float) {
    n.kind = Number::Kind::F64;
    std::string text(in_.substr(start, index_ - start));
    // The full text, including sign and exponent, goes to strtod. A result such as "1e400" comes
    // back infinite and is refused.
    n.f = std::strtod(text.c_str(), nullptr);
    if (std::isinf(n.f)) error(Syntax::NumberOutOfRange);
    return n;
  }
  // Non-negative integers stay U64. Negative ones down to -2^63 become I64, with -2^63 set
  // directly because negating 2^63 would overflow int64_t. Anything lower, such as
  // -9223372036854775809, becomes F64.
  if (positive) {
    n.kind = Number::Kind::U64;
    n.u = sig;
  } else if (sig <= static_cast<uint64_t>(INT64_MAX) + 1) {
    n.kind = Number::Kind::I64;
    n.i = sig == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(sig);
  } else {
    n.kind = Number::Kind::F64;
    n.f = -static_cast<double>(sig);
  }
  return n;
}

// Checks the same grammar as parse_integer without computing a value, so no range errors arise
// when skipping.
void Reader::ignore_integer() {
  unsigned char c = peek_or_null();
  if (peek()) eat();
  if (c == '0') {
    if (is_digit(peek_or_null())) peek_error(Syntax::InvalidNumber);
  } else if (c >= '1' && c <= '9') {
    while (is_digit(peek_or_null())) eat();
  } else {
    error(Syntax::InvalidNumber);
  }
  if (peek_or_null() == '.') {
    eat();
    bool any = false;
    while (is_digit(peek_or_null())) {
      eat();
      any = true;
    }
    if (!any) peek_error(Syntax::InvalidNumber);
  }
  if (peek_or_null() == 'e' || peek_or_null() == 'E') {
    eat();
    if (peek_or_null() == '+' || peek_or_null() == '-') eat();
    unsigned char d = peek_or_null();
    // The exponent's first byte is consumed before the check so the error points at it.
    if (peek()) eat();
    if (!is_digit(d)) error(Syntax::InvalidNumber);
    while (is_digit(peek_or_null())) eat();
  }
}

// Scalars are read in full to describe them, then the error is positioned just past them. For
// example, 42 read where a string is expected gives "invalid type: integer `42`, expected a
// string". Arrays and objects are not consumed, so their error stands at the opening bracket. A
// malformed literal raises its own syntax error instead.
void Reader::peek_invalid_type(std::string_view expected) {
  unsigned char c = peek_or_null();
  std::string found;
  switch (c) {
    case 'n': eat(), ident("ull"), found = "null"; break;
    case 't': eat(), ident("rue"), found = "boolean `true`"; break;
    case 'f': eat(), ident("alse"), found = "boolean `false`"; break;
    case '-': {
      std::size_t start = index_;
      eat();
      found = unexpected_number(parse_integer(false, start));
      break;
    }
    case '"': eat(), found = "string " + debug_quote(parse_str()); break;
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default:
      if (is_digit(c)) {
        found = unexpected_number(parse_integer(true, index_));
        break;
      }
      peek_error(Syntax::ExpectedSomeValue);
  }
  throw fix(invalid_type(found, expected));
}

std::string Reader::read_string() {
  auto c = whitespace();
  if (!c) peek_error(Syntax::EofWhileParsingValue);
  if (*c != '"') peek_invalid_type("a string");
  eat();
  return parse_str();
}

bool Reader::read_bool() {
  auto c = whitespace();
  if (!c) peek_error(Syntax::EofWhileParsingValue);
  if (*c == 't') {
    eat();
    ident("rue");
    return true;
  }
  if (*c == 'f') {
    eat();
    ident("alse");
    return false;
  }
  // peek_invalid_type never returns, so control cannot fall off the end.
  peek_invalid_type("a boolean");
}

// For kU16, 70000 gives "invalid value: integer `70000`, expected u16", and 1.5 gives "invalid
// type: floating point `1.5`". A negative number is accepted only as -0, which parses to I64 zero.
uint64_t Reader::read_uint(const UintType& type) {
  auto c = whitespace();
  if (!c) peek_error(Syntax::EofWhileParsingValue);
  Number n;
  if (*c == '-') {
    std::size_t start = index_;
    eat();
    n = parse_integer(false, start);
  } else if (is_digit(*c)) {
    n = parse_integer(true, index_);
  } else {
    peek_invalid_type(type.name);
  }
  switch (n.kind) {
    case Number::Kind::U64:
      if (n.u <= type.max) return n.u;
      break;
    case Number::Kind::I64:
      if (n.i >= 0 && static_cast<uint64_t>(n.i) <= type.max) return static_cast<uint64_t>(n.i);
      break;
    case Number::Kind::F64:
      throw fix(invalid_type(unexpected_number(n), type.name));
  }
  throw fix(data_error(fmt::format("invalid value: {}, expected {}", unexpected_number(n), type.name)));
}

// Compares the decoded name exactly against the table. An unknown name is reported after its
// closing quote, with the accepted names listed by one_of.
std::size_t Reader::read_variant_name(const EnumType& type) {
  auto c = whitespace();
  if (!c) peek_error(Syntax::EofWhileParsingValue);
  if (*c != '"') peek_invalid_type("variant identifier");
  eat();
  std::string name = parse_str();
  for (std::size_t i = 0; i < type.names.size(); ++i)
    if (type.names[i] == name) return i;
  throw fix(data_error(fmt::format("unknown variant `{}`, expected {}", name, one_of(type.names))));
}

// The object form {"Name":null} counts as a nesting level. Any byte other than '}' after the null
// gives ExpectedSomeValue.
std::size_t Reader::read_enum(const EnumType& type) {
  auto c = whitespace();
  if (!c) peek_error(Syntax::EofWhileParsingValue);
  if (*c == '"') return read_variant_name(type);
  if (*c != '{') peek_error(Syntax::ExpectedSomeValue);
  enter();
  eat();
  std::size_t v = read_variant_name(type);
  object_colon();
  read_unit();
  leave();
  auto close = whitespace();
  if (!close) error(Syntax::EofWhileParsingObject);
  if (*close != '}') error(Syntax::ExpectedSomeValue);
  eat();
  return v;
}

void Reader::read_unit() {
  auto c = whitespace();
  if (!c) peek_error(Syntax::EofWhileParsingValue);
  if (*c != 'n') peek_invalid_type("unit");
  eat();
  ident("ull");
}

bool Reader::option_present() {
  // Only a null is consumed. Anything else stays unread for the inner value's reader.
  if (whitespace() == std::optional<unsigned char>('n')) {
    eat();
    ident("ull");
    return false;
  }
  return true;
}

void Reader::object_colon() {
  auto c = whitespace();
  if (!c) peek_error(Syntax::EofWhileParsingObject);
  if (*c != ':') peek_error(Syntax::ExpectedColon);
  eat();
}

// Every element except the first needs a comma before it. "[1 2]" gives ExpectedListCommaOrEnd and
// "[1,]" gives TrailingComma. The element's first byte is left unread.
bool Reader::next_element(bool& first) {
  auto c = whitespace();
  if (!c) peek_error(Syntax::EofWhileParsingList);
  if (*c == ']') return false;
  if (*c == ',' && !first) {
    eat();
    c = whitespace();
  } else if (first) {
    first = false;
  } else {
    peek_error(Syntax::ExpectedListCommaOrEnd);
  }
  if (!c) peek_error(Syntax::EofWhileParsingValue);
  if (*c == ']') peek_error(Syntax::TrailingComma);
  return true;
}

// Called once the record's fields are read, so extra values are refused. "[a,b,c]" for a two-field
// record gives TrailingCharacters, while "[a,b,]" gives TrailingComma.
void Reader::end_seq() {
  auto c = whitespace();
  if (!c) peek_error(Syntax::EofWhileParsingList);
  if (*c == ']') {
    eat();
    return;
  }
  if (*c == ',') {
    eat();
    if (whitespace() == std::optional<unsigned char>(']')) peek_error(Syntax::TrailingComma);
  }
  peek_error(Syntax::TrailingCharacters);
}

// Uses the same comma rules as next_element. The decoded key is returned, and the colon is left
// for the caller.
std::optional<std::string> Reader::next_key(bool& first) {
  auto c = whitespace();
  if (!c) peek_error(Syntax::EofWhileParsingObject);
  if (*c == '}') return std::nullopt;
  if (*c == ',' && !first) {
    eat();
    c = whitespace();
  } else if (first) {
    first = false;
  } else {
    peek_error(Syntax::ExpectedObjectCommaOrEnd);
  }
  if (!c) peek_error(Syntax::EofWhileParsingValue);
  if (*c == '}') peek_error(Syntax::TrailingComma);
  if (*c != '"') peek_error(Syntax::KeyMustBeAString);
  eat();
  return parse_str();
}

void Reader::end_map() {
  auto c = whitespace();
  if (!c) peek_error(Syntax::EofWhileParsingObject);
  if (*c == '}') {
    eat();
    return;
  }
  // A comma here cannot start another key, so it is reported as a trailing comma.
  if (*c == ',') peek_error(Syntax::TrailingComma);
  peek_error(Syntax::TrailingCharacters);
}

// Mirrors the full grammar without building values. Nested containers recurse and call enter, so
// skipped data counts toward the depth limit.
void Reader::skip_value() {
  auto c = whitespace();
  if (!c) peek_error(Syntax::EofWhileParsingValue);
  switch (*c) {
    case 'n': eat(), ident("ull"); return;
    case 't': eat(), ident("rue"); return;
    case 'f': eat(), ident("alse"); return;
    case '-': eat(), ignore_integer(); return;
    case '"': eat(), ignore_str(); return;
    case '[': {
      enter();
      eat();
      auto d = whitespace();
      if (!d) peek_error(Syntax::EofWhileParsingList);
      if (*d != ']') {
        while (true) {
          skip_value();
          auto e = whitespace();
          if (!e) peek_error(Syntax::EofWhileParsingList);
          if (*e == ']') break;
          if (*e != ',') peek_error(Syntax::ExpectedListCommaOrEnd);
          eat();
        }
      }
      // Consumes the closing bracket that ended the loop, or the one found right after the opening
      // bracket.
      eat();
      leave();
      return;
    }
    case '{': {
      enter();
      eat();
      auto d = whitespace();
      if (!d) peek_error(Syntax::EofWhileParsingObject);
      if (*d != '}') {
        while (true) {
          auto k = whitespace();
          if (!k) peek_error(Syntax::EofWhileParsingObject);
          if (*k != '"') peek_error(Syntax::KeyMustBeAString);
          eat();
          ignore_str();
          auto colon = whitespace();
          if (!colon) peek_error(Syntax::EofWhileParsingObject);
          if (*colon != ':') peek_error(Syntax::ExpectedColon);
          eat();
          skip_value();
          auto e = whitespace();
          if (!e) peek_error(Syntax::EofWhileParsingObject);
          if (*e == '}') break;
          if (*e != ',') peek_error(Syntax::ExpectedObjectCommaOrEnd);
          eat();
        }
      }
      eat();
      leave();
      return;
    }
    default:
      if (is_digit(*c)) {
        ignore_integer();
        return;
      }
      peek_error(Syntax::ExpectedSomeValue);
  }
}

std::string message_of(const ReadError& e) {
  if (!e.positioned) return e.message;
  return fmt::format("{} at line {} column {}", e.message, e.line, e.column);
}

}  // namespace qj::json
