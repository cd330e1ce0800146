#pragma once
// UTF-8, read one way everywhere: strictly (no overlong forms, no surrogates, nothing above U+10FFFF), with
// every ill-formed part standing for one U+FFFD (the maximal-subpart rule). Outside text (files, server
// output, environment, whatever a proxy sends back) is checked or decoded here and nowhere else.

#include <cstddef>
#include <string>
#include <string_view>

namespace qj {

inline constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";  // U+FFFD

// What stands at `pos` (pos < text.size()): a whole character of `len` bytes with code point `cp`; or, when
// not valid, the ill-formed part of `len` bytes that one U+FFFD replaces, `incomplete` when it is a correct
// beginning cut off by the end of the text.
struct Utf8Step {
  bool valid = false;
  bool incomplete = false;
  std::size_t len = 1;
  char32_t cp = 0;
};
Utf8Step utf8_step(std::string_view text, std::size_t pos);

// True when the bytes are UTF-8 throughout.
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 with every ill-formed part replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// For text that arrives in pieces: appends `chunk` to `carry` and returns the decodable part, all of it when
// valid or when it holds an ill-formed part, else everything before a character cut off at its very end
// (which stays in `carry` for the next piece). Ill-formed parts become U+FFFD.
std::string decode_utf8_chunk(std::string& carry, std::string_view chunk);

// Appends the code point (at most U+10FFFF) as UTF-8.
void append_utf8(std::string& out, char32_t cp);

// The first character boundary at or after `pos` (at most text.size()).
std::size_t next_char_boundary(std::string_view text, std::size_t pos);

// Drops one leading UTF-8 byte-order mark (EF BB BF). Notepad and PowerShell begin the text files they
// write with one; it is no part of the first line. Every text file the user chooses is read through this.
void drop_utf8_bom(std::string& text);

}  // namespace qj
