#include "pages/lines.hpp"
#include "text/space.hpp"

#include <algorithm>

#include "store/records.hpp"  // trim_unicode

namespace qj {

std::string_view next_line(std::string_view text, std::size_t& from) {
  const std::size_t nl = text.find('\n', from);
  std::string_view line = text.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from);
  if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
  from = nl == std::string_view::npos ? text.size() : nl + 1;
  return line;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  split_lines_into(text, lines);
  return lines;
}

void split_lines_into(std::string_view text, std::vector<std::string_view>& lines) {
  lines.clear();
  lines.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  std::size_t from = 0;
  while (from < text.size()) lines.push_back(next_line(text, from));
}

bool non_blank_line(std::string_view line) { return !trim_unicode(line).empty(); }

}  // namespace qj
