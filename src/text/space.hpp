#pragma once
// White space. Text typed or pasted by a user and text from a server is trimmed and split at Unicode white
// space (no-break and ideographic spaces, line separators, ...); a few shell outputs are trimmed at ASCII
// white space only.

#include <string_view>
#include <vector>

namespace qj {

// The White_Space characters: U+0009-000D, U+0020, U+0085, U+00A0, U+1680, U+2000-200A, U+2028, U+2029,
// U+202F, U+205F and U+3000.
bool is_unicode_space(char32_t c);

// Leading and trailing Unicode white space removed (UTF-8 in, UTF-8 out; bytes that are not UTF-8 are
// never white space).
std::string_view trim_unicode(std::string_view text);

// Parts of the text between runs of Unicode white space (no empty parts).
std::vector<std::string_view> split_unicode_whitespace(std::string_view text);

// Leading and trailing " \t\r\n\v\f" removed.
std::string_view trim_ascii(std::string_view text);

}  // namespace qj
