#pragma once
// Decimal numbers as the program reads them from fields, arguments and server output: one optional "+",
// then ASCII digits only (no "-", no blanks, no base prefix, leading zeros allowed).

#include <cstdint>
#include <optional>
#include <string_view>

namespace qj {

// Nothing when empty, not such a number, or above `max`.
std::optional<uint64_t> parse_unsigned(std::string_view text, uint64_t max = UINT64_MAX);

// Digits only, no sign at all.
std::optional<uint64_t> parse_digits(std::string_view text, uint64_t max = UINT64_MAX);

// The value of one hexadecimal digit (either case), or -1 for any other character.
int hex_digit(char c);

}  // namespace qj
