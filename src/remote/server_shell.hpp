#pragma once
// The shell that the program sends to servers. Its text lives in payload/scripts/commands, one file per
// command, beside the installers and with the process rule and the stop of payload/scripts/shared/proc.sh
// that the installers use too; the build joins each file with the parts it includes, leaves out its
// comments and writes it into the program (cmake/rooms/scripts.cmake). A command takes its arguments as
// positional parameters, so C++ only fills them in: `shell_command` puts them in front, quoted.

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace qj {

// `text` in single quotes, each single quote inside written as '\''; any text at all comes through the
// shell unchanged.
std::string shell_quote(std::string_view text);

// The command line that runs `body` with `args` as $1, $2, ...: a "set --" line with the quoted arguments
// before the body, or the body alone when there are none.
std::string shell_command(std::string_view body, std::span<const std::string_view> args);
std::string shell_command(std::string_view body, std::initializer_list<std::string_view> args = {});

namespace server_shell {

// Each command's text as the build packed it (payload/scripts/commands/NAME.sh); the file says what its
// arguments are.
extern const std::string_view status;              // -
extern const std::string_view info;                // -
extern const std::string_view log_state;           // folder
extern const std::string_view list;                // folder
extern const std::string_view list_after_action;   // folder
extern const std::string_view service;             // refresh|start|stop|restart, folder
extern const std::string_view service_logs;        // folder, lines
extern const std::string_view service_clear_logs;  // folder
extern const std::string_view service_rotation;    // -
extern const std::string_view service_uninstall;   // ipv6|ipv4, folder, the other set's folder
extern const std::string_view scan;                // -
extern const std::string_view upload_probe;        // folder
extern const std::string_view upload;              // digest (Base64 executable on standard input)
extern const std::string_view upload_libs;         // -
extern const std::string_view deploy_ipv6_check;   // -
extern const std::string_view deploy_firewall;     // -
extern const std::string_view deploy_old_ipv6;     // -
extern const std::string_view deploy_set_id;       // folder
extern const std::string_view deploy_settle;       // folder
extern const std::string_view deploy_selftest;     // list file, scheme, URLs...
extern const std::string_view manage_state;        // folder, the set's file outside it or empty
extern const std::string_view manage_settle;       // folder, the set's file outside it or empty
extern const std::string_view run_script;          // public IPv4 or empty, limit in seconds, Base64 script
extern const std::string_view terminal;            // - (the user's command line follows it)
extern const std::string_view terminal_stop;       // -

struct Command {
  std::string_view name;  // the file name without ".sh"
  std::string_view text;
};
// Every command, in file-name order.
std::span<const Command> all();

}  // namespace server_shell
}  // namespace qj
