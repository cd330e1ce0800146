#pragma once
// The generic JSON reader under the records' typed readers. It mirrors a streaming, type-driven JSON
// reader: every record knows which JSON value it expects, so a wrong token is reported where it stands, and
// every message carries the line and the byte column where the reader was when it noticed. Syntax errors
// get their position when raised; errors about the data (missing field, wrong type, ...) get it where the
// value that holds them has been read. A record is read from its object form (keys in any order, unknown
// keys skipped) or its array form (values in field order); the record tables are in store/json.cpp.

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace qj::json {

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

// Thrown inside the reader only; read_* turn it into the message.
struct ReadError {
  std::string message;
  bool positioned = false;
  std::size_t line = 0;
  std::size_t column = 0;
};

inline ReadError data_error(std::string message) { return ReadError{std::move(message)}; }

// ---- number values and how they are shown in messages ----

struct Number {
  enum class Kind { U64, I64, F64 } kind = Kind::U64;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
};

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

  void position_of(std::size_t i, std::size_t& line, std::size_t& column) const;

  // An error at the byte last read.
  [[noreturn]] void error(Syntax s) const;
  // An error at the byte only peeked at.
  [[noreturn]] void peek_error(Syntax s) const;
  ReadError at(std::string message, std::size_t i) const;
  // Gives a data error the position where the reader stands now.
  ReadError fix(ReadError e) const;

  std::optional<unsigned char> whitespace();

  void end();

  // ---- nesting ----

  void enter();
  void leave();

  // ---- literals ----

  void ident(std::string_view rest);

  // ---- strings ----

  // After the opening quote: the decoded text up to the closing quote.
  std::string parse_str();

  uint16_t hex_escape();

  unsigned char next_or_eof();

  unsigned char peek_or_eof();

  void parse_escape(std::string& out);

  // Skips a string after its opening quote: escapes are checked, the text is not.
  void ignore_str();

  // ---- numbers ----

  static bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

  // After an optional minus sign (already eaten): the number, checked as the grammar goes.
  Number parse_integer(bool positive, std::size_t start);

  void ignore_integer();

  // ---- "found" text for a value of the wrong type ----

  [[noreturn]] void peek_invalid_type(std::string_view expected);

  // ---- typed values ----

  std::string read_string();

  bool read_bool();

  // Data errors about a value take the position right after it, where the reader stands when it notices.
  uint64_t read_uint(const UintType& type);

  // The identifier of an enumeration variant: its index among `names`.
  std::size_t read_variant_name(const EnumType& type);

  // A unit variant as "Name" or {"Name":null}.
  std::size_t read_enum(const EnumType& type);

  void read_unit();

  // null gives false (none); anything else is left for the inner value.
  bool option_present();

  void object_colon();

  // ---- containers ----

  // Sequence access: true when another element starts here.
  bool next_element(bool& first);

  void end_seq();

  // Map access: the next key, or none at the closing brace.
  std::optional<std::string> next_key(bool& first);

  void end_map();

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
  void skip_value();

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

// The text of a refusal: the message, and " at line {} column {}" when it has a position.
std::string message_of(const ReadError& e);

}  // namespace qj::json
