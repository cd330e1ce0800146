#pragma once
// Service actions on one installation: refresh, start, stop, restart, fetch and clear the connection log,
// read the rotation state, remove the installation. Each is one server command ending with "QJ_ACT_OK"; the
// command builder and the output reader are pure so that they can be tested without a server.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "remote/job.hpp"
#include "remote/types.hpp"
#include "store/records.hpp"

namespace qj {

// "Proxy listesini yenile", "Başlat", ... ; any code outside 1-7 labels as the refresh.
std::string_view service_action_label(ServiceAction action);

// The number of log lines fetched: the requested count clamped to 100..5000.
uint32_t clamp_log_lines(uint32_t lines);

// The command for this action on the installation of `kind`: one of the service*.sh server commands with
// its arguments.
std::string service_action_script(ServiceAction action, AddressKind kind, uint32_t lines);

// What the action's output says: the summary and the parts of the first update.
struct ServiceOutcome {
  std::string summary;
  JobUpdate update;
  // Set when the action did not do what it names (a start that left nothing running): the job's message.
  std::optional<std::string> failure;
};
// Reads the output of a script that ended with "QJ_ACT_OK".
ServiceOutcome read_service_output(ServiceAction action, AddressKind kind, std::string_view output);

// Lines of a text split at LF; a last line without LF counts, an empty text has none.
uint64_t count_text_lines(std::string_view text);

}  // namespace qj
