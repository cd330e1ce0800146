#pragma once
// Texts quoted for the command line's and the log's debug forms.

#include <string>
#include <string_view>

namespace qj {

// A text in double quotes, with quotes, backslashes and control characters escaped the way a Rust debug
// print does it ("\n", "\u{1b}", ...); printable characters, Turkish letters included, pass unchanged, and
// so do bytes that are not UTF-8.
std::string debug_quote(std::string_view text);

}  // namespace qj
