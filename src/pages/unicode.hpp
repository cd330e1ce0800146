#pragma once
// Lower-casing of UTF-8 text for the searches of the pages (server list, log filter).

#include <string>
#include <string_view>

namespace qj {

// Full lower-casing of UTF-8 text (Latin, Greek and Cyrillic letters; "İ" becomes "i" and a combining dot).
std::string lower_unicode(std::string_view text);

}  // namespace qj
