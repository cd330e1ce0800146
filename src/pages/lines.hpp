#pragma once
// Lines of a text as the pages show and read them: split at LF, a CR before the LF dropped.

#include <cstddef>
#include <string_view>
#include <vector>

namespace qj {

// The line that starts at the byte `from`, without its "\n" or "\r\n"; moves `from` past it.
std::string_view next_line(std::string_view text, std::size_t& from);
// Lines at LF, a CR before the LF removed, no empty line after a final LF; blank lines kept.
std::vector<std::string_view> split_lines(std::string_view text);
// The same into `lines`, which is emptied first and keeps its memory.
void split_lines_into(std::string_view text, std::vector<std::string_view>& lines);
// True when the line holds more than white space.
bool non_blank_line(std::string_view line);

}  // namespace qj
