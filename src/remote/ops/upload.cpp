// The executable upload of a deployment. The server's own digest decides everything: a staged copy is
// reused only when it matches the built-in build byte for byte, and a new upload is renamed into place only
// after the server has computed the same digest, so a cut connection never leaves a half file behind.

#include "remote/ops/upload.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <utility>
#include <vector>

#include "remote/exec.hpp"
#include "remote/markers.hpp"
#include "remote/server_shell.hpp"
#include "text/base64.hpp"
#include "text/space.hpp"

namespace qj {

namespace {

std::string_view set_dir(bool ipv4) { return install_dir(ipv4 ? AddressKind::Ipv4 : AddressKind::Ipv6); }

bool contains(std::string_view text, std::string_view what) { return text.find(what) != std::string_view::npos; }

}  // namespace

std::string upload_probe_command(bool ipv4) { return shell_command(server_shell::upload_probe, {set_dir(ipv4)}); }

std::string upload_command(std::string_view sha256) { return shell_command(server_shell::upload, {sha256}); }

const std::string_view lib_check_command = server_shell::upload_libs;

asio::awaitable<std::expected<void, std::string>> upload_3proxy(JobContext ctx, SshSession& session, bool ipv4) {
  BuildChooser choose = [](std::string_view machine) { return embedded_build_for_arch(machine); };
  auto result = co_await upload_3proxy(std::move(ctx), session, ipv4, std::move(choose));
  co_return result;
}

asio::awaitable<std::expected<void, std::string>> upload_3proxy(JobContext ctx, SshSession& session, bool ipv4,
                                                                BuildChooser choose) {
  auto probe = co_await exec_with_timeout(session, upload_probe_command(ipv4), 30);
  if (!probe) co_return std::unexpected(probe.error());
  if (!contains(*probe, "QJ_BIN_DONE"))
    co_return std::unexpected(std::string("Sunucu bilgisi okunamadı (3proxy hazırlığı)."));
  // The set's own copy is what its service runs; replacing it belongs to the installer, not to us.
  if (contains(*probe, "QJ_HAVE_BIN")) {
    log_line(ctx, "3proxy bu kurulum klasöründe zaten var; mevcut dosya kullanılacak.");
    co_return std::expected<void, std::string>();
  }

  const std::string machine(trim_ascii(marker_value(*probe, "QJ_ARCH").value_or(std::string())));
  const std::optional<EmbeddedBuild> build = choose(machine);
  if (!build) {
    co_return std::unexpected(fmt::format(
        "Bu sunucunun işlemci mimarisi ({}) desteklenmiyor. Desteklenenler: x86_64 (amd64) ve aarch64 (arm64).",
        machine));
  }

  const std::optional<std::string> staged = marker_value(*probe, "QJ_STAGE_SHA");
  if (staged && *staged == build->sha256) {
    log_line(ctx, fmt::format("3proxy {} ({}) sunucuda hazır, yeniden yüklenmedi.", build->version, build->name));
  } else {
    auto bytes = unpack_embedded_build(*build);
    if (!bytes) co_return std::unexpected(bytes.error());
    std::string text = base64_lines(*bytes);
    std::vector<uint8_t>().swap(*bytes);  // the encoded copy is all the send needs
    log_line(ctx, fmt::format("3proxy {} ({}, {} KB) programın içinden sunucuya yükleniyor…", build->version,
                              build->name, build->size / 1024));
    auto sent = co_await ssh_exec_stream(session, upload_command(build->sha256), std::move(text), 180, ctx.cancel,
                                         TextHook());
    if (!sent) co_return std::unexpected(sent.error());
    // Only the server's verdict counts: a cut, a time-out or a cancel all lack the marker.
    if (!contains(sent->output, "QJ_UP_OK")) {
      co_return std::unexpected(
          fmt::format("3proxy sunucuya yüklenemedi (doğrulama tutmadı). {}", trim_ascii(sent->output)));
    }
    log_line(ctx, "3proxy yüklendi ve SHA-256 özeti doğrulandı.");
  }

  if (!build->dynamic) co_return std::expected<void, std::string>();
  auto libs = co_await exec_with_timeout(session, std::string(lib_check_command), 30);
  if (!libs) co_return std::unexpected(libs.error());
  const std::vector<std::string> missing = lib_miss_names(*libs);
  if (!missing.empty()) {
    co_return std::unexpected(fmt::format(
        "Bu sunucunun sistem kütüphaneleri 3proxy için eski ya da eksik ({}).\nUbuntu 22.04+ veya Debian 12+ "
        "gerekir.",
        fmt::join(missing, "; ")));
  }
  co_return std::expected<void, std::string>();
}

}  // namespace qj
