/*
 * Decides what pressing "Çalıştır" sends: the Unicode-trimmed command, or nothing while busy or
 * when blank.
 */
#include "pages/tab_terminal_model.hpp"

#include "store/records.hpp"
#include "text/space.hpp"

namespace qj {

std::optional<std::string> command_to_run(std::string_view command, bool busy) {
  if (busy) return std::nullopt;
  const std::string_view t = trim_unicode(command);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace qj
