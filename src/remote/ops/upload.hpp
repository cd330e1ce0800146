#pragma once
// Getting the proxy executable onto a server before the installer runs: the set's own copy is kept, a
// staged copy with the right digest is reused, and only otherwise the built-in build travels as Base64
// text on one command's standard input and is accepted when the server computes the same digest.

#include <asio.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "remote/job.hpp"
#include "remote/payload.hpp"
#include "remote/ssh.hpp"

namespace qj {

// Where the upload leaves the executable for both sets.
inline constexpr std::string_view kStagedExecutable = "/root/.qj-bin/3proxy";

// The read-only probe: machine name, whether the set already has its executable, the staged copy's digest.
std::string upload_probe_command(bool ipv4);

// The command that decodes the Base64 standard input into the staging folder and keeps it only when its
// SHA-256 digest is `sha256`.
std::string upload_command(std::string_view sha256);

// The shared-library check of the staged executable.
extern const std::string_view lib_check_command;

// Picks the build for a machine name; embedded_build_for_arch in the program, other records in tests.
using BuildChooser = std::function<std::optional<EmbeddedBuild>(std::string_view machine)>;

// Makes sure the server holds an executable the installer can use for the set (true = IPv4 set). Logs its
// steps, sets no stage and sends no update; leaves the session open.
asio::awaitable<std::expected<void, std::string>> upload_3proxy(JobContext ctx, SshSession& session, bool ipv4);
asio::awaitable<std::expected<void, std::string>> upload_3proxy(JobContext ctx, SshSession& session, bool ipv4,
                                                                BuildChooser choose);

}  // namespace qj
