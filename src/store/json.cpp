#include "store/json.hpp"

#include "platform/files.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fmt/format.h>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace qj {

// ===================================================================================================
// Writing
// ===================================================================================================

namespace {

void put_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

void put_uint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void put_bool(std::string& out, bool v) { out += v ? "true" : "false"; }

template <class E>
void put_enum(std::string& out, E v) {
  put_string(out, variant_name(v));
}

void put_key(std::string& out, std::string_view key, bool first) {
  if (!first) out.push_back(',');
  put_string(out, key);
  out.push_back(':');
}

void put_deploy_form(std::string& out, const DeployForm& f) {
  out.push_back('{');
  put_key(out, "kind", true), put_enum(out, f.kind);
  put_key(out, "prefix", false), put_string(out, f.prefix);
  put_key(out, "subnet", false), put_string(out, f.subnet);
  put_key(out, "count", false), put_string(out, f.count);
  put_key(out, "protocol", false), put_enum(out, f.protocol);
  put_key(out, "auth", false), put_enum(out, f.auth);
  put_key(out, "auth_user", false), put_string(out, f.auth_user);
  put_key(out, "auth_pass", false), put_string(out, f.auth_pass);
  put_key(out, "auth_ips", false), put_string(out, f.auth_ips);
  put_key(out, "log", false), put_bool(out, f.log);
  put_key(out, "rotation", false), put_bool(out, f.rotation);
  put_key(out, "rotation_min", false), put_string(out, f.rotation_min);
  put_key(out, "ipv4", false), put_string(out, f.ipv4);
  put_key(out, "port", false), put_string(out, f.port);
  put_key(out, "disable_firewall", false), put_bool(out, f.disable_firewall);
  put_key(out, "selftest", false), put_bool(out, f.selftest);
  out.push_back('}');
}

void put_saved_list(std::string& out, const SavedList& l) {
  out.push_back('{');
  put_key(out, "kind", true), put_enum(out, l.kind);
  put_key(out, "text", false), put_string(out, l.text);
  put_key(out, "count", false), put_uint(out, l.count);
  put_key(out, "updated", false), put_uint(out, l.updated);
  out.push_back('}');
}

void put_server(std::string& out, const Server& s) {
  out.push_back('{');
  put_key(out, "id", true), put_uint(out, s.id);
  put_key(out, "name", false), put_string(out, s.name);
  put_key(out, "host", false), put_string(out, s.host);
  put_key(out, "port", false), put_uint(out, s.port);
  put_key(out, "user", false), put_string(out, s.user);
  put_key(out, "method", false), put_enum(out, s.method);
  put_key(out, "password", false), put_string(out, s.password);
  put_key(out, "key", false), put_string(out, s.key);
  put_key(out, "passphrase", false), put_string(out, s.passphrase);
  put_key(out, "host_key", false), put_string(out, s.host_key);
  put_key(out, "note", false), put_string(out, s.note);
  put_key(out, "kind", false);
  if (s.kind)
    put_enum(out, *s.kind);
  else
    out += "null";
  put_key(out, "lists", false);
  out.push_back('[');
  for (std::size_t i = 0; i < s.lists.size(); ++i) {
    if (i) out.push_back(',');
    put_saved_list(out, s.lists[i]);
  }
  out.push_back(']');
  put_key(out, "last_form", false);
  if (s.last_form)
    put_deploy_form(out, *s.last_form);
  else
    out += "null";
  put_key(out, "last_result", false), put_string(out, s.last_result);
  out.push_back('}');
}

}  // namespace

std::string write_store_json(const Store& store) {
  std::string out;
  out.reserve(128);
  out.push_back('{');
  put_key(out, "servers", true);
  out.push_back('[');
  for (std::size_t i = 0; i < store.servers.size(); ++i) {
    if (i) out.push_back(',');
    put_server(out, store.servers[i]);
  }
  out.push_back(']');
  put_key(out, "settings", false);
  out.push_back('{');
  put_key(out, "check_concurrency", true), put_uint(out, store.settings.check_concurrency);
  put_key(out, "check_timeout", false), put_uint(out, store.settings.check_timeout);
  put_key(out, "dark", false), put_bool(out, store.settings.dark);
  out.push_back('}');
  put_key(out, "next_id", false), put_uint(out, store.next_id);
  out.push_back('}');
  return out;
}

std::string write_deploy_form_json(const DeployForm& form) {
  std::string out;
  put_deploy_form(out, form);
  return out;
}

// ===================================================================================================
// Debug quoting (also used for job statuses)
// ===================================================================================================

namespace {

// Characters a debug print shows as \u{..}: control and format characters, line and paragraph
// separators, and spaces other than the plain blank.
bool is_unprintable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0xA0)) return true;
  switch (c) {
    case 0xAD: case 0x034F: case 0x061C: case 0x1680: case 0x180E: case 0x202F: case 0x205F:
    case 0x3000: case 0xFEFF:
      return true;
    default: break;
  }
  return (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) ||
         (c >= 0xD800 && c <= 0xDFFF) || (c >= 0xFFF0 && c <= 0xFFFB) || (c >= 0xE0000 && c <= 0xE0FFF);
}

}  // namespace

std::string debug_quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    if (i + len > s.size()) len = 1;
    char32_t c = len == 1 ? b : (b & (0x7F >> len));
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (is_unprintable(c))
          out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
        else
          out.append(s.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

// ===================================================================================================
// Reading
// ===================================================================================================
//
// The reader mirrors a streaming, type-driven JSON reader: every record knows which JSON value it
// expects, so a wrong token is reported where it stands, and every message carries the line and the
// byte column where the reader was when it noticed. Syntax errors get their position when raised; errors
// about the data (missing field, wrong type, ...) get it where the value that holds them has been read.

namespace {

enum class Syntax {
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedSomeIdent,
  ExpectedSomeValue,
  ExpectedDoubleQuote,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacterWhileParsingString,
  KeyMustBeAString,
  LoneLeadingSurrogateInHexEscape,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimitExceeded,
};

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

// Thrown inside the reader only; read_* turn it into the message.
struct ReadError {
  std::string message;
  bool positioned = false;
  std::size_t line = 0;
  std::size_t column = 0;
};

ReadError data_error(std::string message) { return ReadError{std::move(message)}; }

// ---- number values and how they are shown in messages ----

struct Number {
  enum class Kind { U64, I64, F64 } kind = Kind::U64;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
};

// Shortest round-trip digits, written plainly for moderate exponents and as "1.5e30" otherwise; a whole
// number keeps ".0" so it still reads as a float.
std::string float_text(double v) {
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[64];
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
  int exp10 = std::atoi(std::string(sci.substr(epos + 1)).c_str());
  int length = static_cast<int>(digits.size());
  int kk = exp10 + 1;  // the value is 0.digits × 10^kk
  int exponent = kk - length;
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

std::string unexpected_number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::U64: return fmt::format("integer `{}`", n.u);
    case Number::Kind::I64: return fmt::format("integer `{}`", n.i);
    case Number::Kind::F64: return fmt::format("floating point `{}`", float_text(n.f));
  }
  return {};
}

ReadError invalid_type(std::string_view found, std::string_view expected) {
  return data_error(fmt::format("invalid type: {}, expected {}", found, expected));
}

// ---- integer field types ----

struct UintType {
  uint64_t max;
  std::string_view name;
};
constexpr UintType kU16{65535, "u16"};
constexpr UintType kU64{UINT64_MAX, "u64"};
constexpr UintType kUsize{UINT64_MAX, "usize"};

// ---- enumerations ----

struct EnumType {
  std::span<const std::string_view> names;
};

constexpr std::string_view kAddressKindNames[] = {"Ipv6", "Ipv4"};
constexpr std::string_view kProtocolNames[] = {"Http", "Socks5"};
constexpr std::string_view kProxyAuthNames[] = {"Random", "Manual", "None", "Whitelist"};
constexpr std::string_view kAuthMethodNames[] = {"Password", "Key"};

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


void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ---- the reader ----

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  // ---- bytes and positions ----

  std::optional<unsigned char> peek() const {
    if (index_ < in_.size()) return static_cast<unsigned char>(in_[index_]);
    return std::nullopt;
  }
  unsigned char peek_or_null() const { return peek().value_or(0); }
  void eat() { ++index_; }
  std::optional<unsigned char> next() {
    if (index_ < in_.size()) return static_cast<unsigned char>(in_[index_++]);
    return std::nullopt;
  }

  void position_of(std::size_t i, std::size_t& line, std::size_t& column) const {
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

  // An error at the byte last read.
  [[noreturn]] void error(Syntax s) const { throw at(std::string(syntax_text(s)), index_); }
  // An error at the byte only peeked at.
  [[noreturn]] void peek_error(Syntax s) const {
    throw at(std::string(syntax_text(s)), std::min(in_.size(), index_ + 1));
  }
  ReadError at(std::string message, std::size_t i) const {
    ReadError e{std::move(message), true};
    position_of(i, e.line, e.column);
    return e;
  }
  // Gives a data error the position where the reader stands now.
  ReadError fix(ReadError e) const {
    if (!e.positioned) {
      e.positioned = true;
      position_of(index_, e.line, e.column);
    }
    return e;
  }

  std::optional<unsigned char> whitespace() {
    while (index_ < in_.size()) {
      char c = in_[index_];
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r')
        ++index_;
      else
        return static_cast<unsigned char>(c);
    }
    return std::nullopt;
  }

  void end() {
    if (whitespace()) peek_error(Syntax::TrailingCharacters);
  }

  // ---- nesting ----

  void enter() {
    if (--remaining_depth_ == 0) peek_error(Syntax::RecursionLimitExceeded);
  }
  void leave() { ++remaining_depth_; }

  // ---- literals ----

  void ident(std::string_view rest) {
    for (char expected : rest) {
      auto c = next();
      if (!c) error(Syntax::EofWhileParsingValue);
      if (*c != static_cast<unsigned char>(expected)) error(Syntax::ExpectedSomeIdent);
    }
  }

  // ---- strings ----

  // After the opening quote: the decoded text up to the closing quote.
  std::string parse_str() {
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
        ++index_;
        error(Syntax::ControlCharacterWhileParsingString);
      }
    }
  }

  uint16_t hex_escape() {
    if (index_ + 4 > in_.size()) {
      index_ = in_.size();
      error(Syntax::EofWhileParsingString);
    }
    uint16_t n = 0;
    for (int k = 0; k < 4; ++k) {
      int v = hex_value(static_cast<unsigned char>(in_[index_]));
      ++index_;
      if (v < 0) error(Syntax::InvalidEscape);
      n = static_cast<uint16_t>((n << 4) + v);
    }
    return n;
  }

  unsigned char next_or_eof() {
    auto c = next();
    if (!c) error(Syntax::EofWhileParsingString);
    return *c;
  }

  unsigned char peek_or_eof() {
    auto c = peek();
    if (!c) error(Syntax::EofWhileParsingString);
    return *c;
  }

  void parse_escape(std::string& out) {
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
    char32_t cp = ((static_cast<char32_t>(n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
    append_utf8(out, cp);
  }

  // Skips a string after its opening quote: escapes are checked, the text is not.
  void ignore_str() {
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

  // ---- numbers ----

  static bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

  // After an optional minus sign (already eaten): the number, checked as the grammar goes.
  Number parse_integer(bool positive, std::size_t start) {
    auto first = next();
    if (!first) error(Syntax::EofWhileParsingValue);
    uint64_t sig = 0;
    bool is_float = false;
    bool mantissa_zero = true;
    if (*first == '0') {
      if (is_digit(peek_or_null())) peek_error(Syntax::InvalidNumber);
    } else if (*first >= '1' && *first <= '9') {
      sig = *first - '0';
      mantissa_zero = false;
      while (is_digit(peek_or_null())) {
        unsigned d = peek_or_null() - '0';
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
      n.f = std::strtod(text.c_str(), nullptr);
      if (std::isinf(n.f)) error(Syntax::NumberOutOfRange);
      return n;
    }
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

  void ignore_integer() {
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
      if (peek()) eat();
      if (!is_digit(d)) error(Syntax::InvalidNumber);
      while (is_digit(peek_or_null())) eat();
    }
  }

  // ---- "found" text for a value of the wrong type ----

  [[noreturn]] void peek_invalid_type(std::string_view expected) {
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

  // ---- typed values ----

  std::string read_string() {
    auto c = whitespace();
    if (!c) peek_error(Syntax::EofWhileParsingValue);
    if (*c != '"') peek_invalid_type("a string");
    eat();
    return parse_str();
  }

  bool read_bool() {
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
    peek_invalid_type("a boolean");
  }

  // Data errors about a value take the position right after it, where the reader stands when it notices.
  uint64_t read_uint(const UintType& type) {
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

  // The identifier of an enumeration variant: its index among `names`.
  std::size_t read_variant_name(const EnumType& type) {
    auto c = whitespace();
    if (!c) peek_error(Syntax::EofWhileParsingValue);
    if (*c != '"') peek_invalid_type("variant identifier");
    eat();
    std::string name = parse_str();
    for (std::size_t i = 0; i < type.names.size(); ++i)
      if (type.names[i] == name) return i;
    throw fix(data_error(fmt::format("unknown variant `{}`, expected {}", name, one_of(type.names))));
  }

  // A unit variant as "Name" or {"Name":null}.
  std::size_t read_enum(const EnumType& type) {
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

  void read_unit() {
    auto c = whitespace();
    if (!c) peek_error(Syntax::EofWhileParsingValue);
    if (*c != 'n') peek_invalid_type("unit");
    eat();
    ident("ull");
  }

  // null gives false (none); anything else is left for the inner value.
  bool option_present() {
    if (whitespace() == std::optional<unsigned char>('n')) {
      eat();
      ident("ull");
      return false;
    }
    return true;
  }

  void object_colon() {
    auto c = whitespace();
    if (!c) peek_error(Syntax::EofWhileParsingObject);
    if (*c != ':') peek_error(Syntax::ExpectedColon);
    eat();
  }

  // ---- containers ----

  // Sequence access: true when another element starts here.
  bool next_element(bool& first) {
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

  void end_seq() {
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

  // Map access: the next key, or none at the closing brace.
  std::optional<std::string> next_key(bool& first) {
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

  void end_map() {
    auto c = whitespace();
    if (!c) peek_error(Syntax::EofWhileParsingObject);
    if (*c == '}') {
      eat();
      return;
    }
    if (*c == ',') peek_error(Syntax::TrailingComma);
    peek_error(Syntax::TrailingCharacters);
  }

  // Runs the body of an array or object, then its closing step. A data error of the record itself (the
  // body's result) is reported after the closing step was tried, with the position found there; errors
  // inside the body are thrown already positioned.
  template <class Body, class Close>
  void container(Body&& body, Close&& close) {
    enter();
    eat();
    std::optional<ReadError> own = body();
    if (own) {
      try {
        close();
      } catch (ReadError&) {
      }
      throw fix(std::move(*own));
    }
    leave();
    close();
  }

  template <class Elem>
  void read_seq(Elem&& elem) {
    auto c = whitespace();
    if (!c) peek_error(Syntax::EofWhileParsingValue);
    if (*c != '[') peek_invalid_type("a sequence");
    container(
        [&]() -> std::optional<ReadError> {
          bool first = true;
          while (next_element(first)) elem();
          return std::nullopt;
        },
        [&] { end_seq(); });
  }

  // Skips any value. Nested arrays and objects count toward the depth limit like read ones.
  void skip_value() {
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

 private:
  std::string_view in_;
  std::size_t index_ = 0;
  int remaining_depth_ = 128;
};

// ---- records ----

template <class T>
struct FieldDesc {
  std::string_view name;
  bool required;
  void (*read)(Reader&, T&);
};

// A record in object form (keys in any order, unknown keys skipped) or array form (values in field order).
template <class T, std::size_t N>
void read_record(Reader& r, T& out, std::string_view type_name, const std::array<FieldDesc<T>, N>& fields) {
  auto c = r.whitespace();
  if (!c) r.peek_error(Syntax::EofWhileParsingValue);
  if (*c == '[') {
    r.container(
        [&]() -> std::optional<ReadError> {
          bool first = true;
          bool ended = false;
          for (std::size_t i = 0; i < N; ++i) {
            if (!ended && r.next_element(first)) {
              fields[i].read(r, out);
              continue;
            }
            ended = true;
            if (fields[i].required)
              return data_error(fmt::format("invalid length {}, expected struct {} with {} elements", i,
                                            type_name, N));
          }
          return std::nullopt;
        },
        [&] { r.end_seq(); });
  } else if (*c == '{') {
    r.container(
        [&]() -> std::optional<ReadError> {
          std::array<bool, N> seen{};
          bool first = true;
          while (auto key = r.next_key(first)) {
            std::size_t i = 0;
            while (i < N && fields[i].name != *key) ++i;
            if (i == N) {
              r.object_colon();
              r.skip_value();
              continue;
            }
            if (seen[i]) return data_error(fmt::format("duplicate field `{}`", fields[i].name));
            r.object_colon();
            fields[i].read(r, out);
            seen[i] = true;
          }
          for (std::size_t i = 0; i < N; ++i)
            if (fields[i].required && !seen[i])
              return data_error(fmt::format("missing field `{}`", fields[i].name));
          return std::nullopt;
        },
        [&] { r.end_map(); });
  } else {
    r.peek_invalid_type(fmt::format("struct {}", type_name));
  }
}

template <class E>
E read_enum_as(Reader& r, std::span<const std::string_view> names) {
  return static_cast<E>(r.read_enum(EnumType{names}));
}

void read_deploy_form(Reader& r, DeployForm& f);
void read_saved_list(Reader& r, SavedList& l);
void read_server(Reader& r, Server& s);
void read_settings(Reader& r, Settings& s);

#define QJ_STR(T, field) FieldDesc<T>{#field, true, [](Reader& r, T& v) { v.field = r.read_string(); }}
#define QJ_BOOL(T, field) FieldDesc<T>{#field, true, [](Reader& r, T& v) { v.field = r.read_bool(); }}

void read_deploy_form(Reader& r, DeployForm& f) {
  using T = DeployForm;
  static const std::array<FieldDesc<T>, 16> fields = {{
      {"kind", true, [](Reader& r, T& v) { v.kind = read_enum_as<AddressKind>(r, kAddressKindNames); }},
      QJ_STR(T, prefix),
      QJ_STR(T, subnet),
      QJ_STR(T, count),
      {"protocol", true, [](Reader& r, T& v) { v.protocol = read_enum_as<ProxyProtocol>(r, kProtocolNames); }},
      {"auth", true, [](Reader& r, T& v) { v.auth = read_enum_as<ProxyAuth>(r, kProxyAuthNames); }},
      QJ_STR(T, auth_user),
      QJ_STR(T, auth_pass),
      QJ_STR(T, auth_ips),
      QJ_BOOL(T, log),
      QJ_BOOL(T, rotation),
      QJ_STR(T, rotation_min),
      QJ_STR(T, ipv4),
      QJ_STR(T, port),
      QJ_BOOL(T, disable_firewall),
      QJ_BOOL(T, selftest),
  }};
  read_record(r, f, "DeployForm", fields);
}

void read_saved_list(Reader& r, SavedList& l) {
  using T = SavedList;
  static const std::array<FieldDesc<T>, 4> fields = {{
      {"kind", true, [](Reader& r, T& v) { v.kind = read_enum_as<AddressKind>(r, kAddressKindNames); }},
      QJ_STR(T, text),
      {"count", true, [](Reader& r, T& v) { v.count = r.read_uint(kUsize); }},
      {"updated", true, [](Reader& r, T& v) { v.updated = r.read_uint(kU64); }},
  }};
  read_record(r, l, "SavedList", fields);
}

void read_server(Reader& r, Server& s) {
  using T = Server;
  static const std::array<FieldDesc<T>, 15> fields = {{
      {"id", true, [](Reader& r, T& v) { v.id = r.read_uint(kU64); }},
      QJ_STR(T, name),
      QJ_STR(T, host),
      {"port", true, [](Reader& r, T& v) { v.port = static_cast<uint16_t>(r.read_uint(kU16)); }},
      QJ_STR(T, user),
      {"method", true, [](Reader& r, T& v) { v.method = read_enum_as<AuthMethod>(r, kAuthMethodNames); }},
      {"password", false, [](Reader& r, T& v) { v.password = r.read_string(); }},
      {"key", false, [](Reader& r, T& v) { v.key = r.read_string(); }},
      {"passphrase", false, [](Reader& r, T& v) { v.passphrase = r.read_string(); }},
      {"host_key", false, [](Reader& r, T& v) { v.host_key = r.read_string(); }},
      {"note", false, [](Reader& r, T& v) { v.note = r.read_string(); }},
      {"kind", false,
       [](Reader& r, T& v) {
         v.kind.reset();
         if (r.option_present()) v.kind = read_enum_as<AddressKind>(r, kAddressKindNames);
       }},
      {"lists", false,
       [](Reader& r, T& v) {
         v.lists.clear();
         r.read_seq([&] {
           SavedList l;
           read_saved_list(r, l);
           v.lists.push_back(std::move(l));
         });
       }},
      {"last_form", false,
       [](Reader& r, T& v) {
         v.last_form.reset();
         if (r.option_present()) {
           DeployForm f;
           read_deploy_form(r, f);
           v.last_form = std::move(f);
         }
       }},
      {"last_result", false, [](Reader& r, T& v) { v.last_result = r.read_string(); }},
  }};
  read_record(r, s, "Server", fields);
}

void read_settings(Reader& r, Settings& s) {
  using T = Settings;
  static const std::array<FieldDesc<T>, 3> fields = {{
      {"check_concurrency", false, [](Reader& r, T& v) { v.check_concurrency = r.read_uint(kUsize); }},
      {"check_timeout", false, [](Reader& r, T& v) { v.check_timeout = r.read_uint(kU64); }},
      {"dark", false, [](Reader& r, T& v) { v.dark = r.read_bool(); }},
  }};
  read_record(r, s, "Settings", fields);
}

void read_store(Reader& r, Store& s) {
  using T = Store;
  static const std::array<FieldDesc<T>, 3> fields = {{
      {"servers", true,
       [](Reader& r, T& v) {
         v.servers.clear();
         r.read_seq([&] {
           Server srv;  // required fields are always read; the others keep these defaults when absent
           read_server(r, srv);
           v.servers.push_back(std::move(srv));
         });
       }},
      {"settings", false,
       [](Reader& r, T& v) {
         v.settings = Settings{};
         read_settings(r, v.settings);
       }},
      {"next_id", false, [](Reader& r, T& v) { v.next_id = r.read_uint(kU64); }},
  }};
  read_record(r, s, "Store", fields);
}

#undef QJ_STR
#undef QJ_BOOL

std::string message_of(const ReadError& e) {
  if (!e.positioned) return e.message;
  return fmt::format("{} at line {} column {}", e.message, e.line, e.column);
}

}  // namespace

std::expected<Store, std::string> read_store_json(std::string_view bytes) {
  Reader r(bytes);
  try {
    Store s;
    s.next_id = 0;  // absent next_id reads as 0
    read_store(r, s);
    r.end();
    return s;
  } catch (const ReadError& e) {
    return std::unexpected(message_of(e));
  }
}

std::expected<DeployForm, std::string> read_deploy_form_json(std::string_view text) {
  Reader r(text);
  try {
    DeployForm f;
    read_deploy_form(r, f);
    r.end();
    return f;
  } catch (const ReadError& e) {
    return std::unexpected(message_of(e));
  }
}

}  // namespace qj
