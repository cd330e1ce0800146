// Program entry: the runtime first, then the command-line mode or the window.

#include <cstdio>
#include <exception>
#include <fmt/format.h>
#include <memory>
#include <string>
#include <vector>

#include "app/cli.hpp"
#include "app/runtime.hpp"

#ifdef QJ_HAVE_WINDOW
#include "app/window.hpp"
#include "checker/run.hpp"
#include "remote/ops/ops.hpp"
#include "remote/ops/service.hpp"
#include "remote/spec.hpp"
#endif

namespace {

void write_stderr(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stderr); }

#ifdef QJ_HAVE_WINDOW
// The window names no operation itself; this is where it learns them.
qj::Operations window_operations() {
  qj::Operations ops;
  ops.server_info = qj::op_server_info;
  ops.read_status = qj::op_read_status;
  ops.ip_scan = qj::op_ip_scan;
  ops.deploy = qj::op_deploy;
  ops.service_action = qj::op_service_action;
  ops.manage = qj::op_manage;
  ops.run_command = qj::op_run_command;
  ops.check_all = [](qj::ProxyTestRun r) {
    return qj::check_all(std::move(r.lines), r.state, r.concurrency, r.timeout_seconds, r.ipv4, r.socks5,
                         r.repaint);
  };
  ops.validate_form = [](const qj::DeployForm& f) { return qj::validate_form(f); };
  ops.spec_summary = [](const qj::DeploySpec& s) { return qj::spec_summary(s); };
  ops.service_action_label = [](uint32_t code) {
    return std::string(qj::service_action_label(static_cast<qj::ServiceAction>(code)));
  };
  ops.manage_request_label = [](const qj::ManageRequest& r) { return qj::manage_request_label(r); };
  return ops;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  std::unique_ptr<qj::Runtime> runtime;
  try {
    runtime = std::make_unique<qj::Runtime>();
  } catch (const std::exception& e) {
    write_stderr(fmt::format("çalışma zamanı başlatılamadı: {}\n", e.what()));
    return 101;
  }

  std::vector<std::string> args(argv, argv + argc);
  if (args.size() >= 2 && args[1] == "--cli") {
    std::vector<std::string> rest(args.begin() + 2, args.end());
    int code = qj::run_cli(runtime->executor(), rest);
    std::fflush(stdout);
    runtime->shutdown();
    return code;
  }

#ifdef QJ_HAVE_WINDOW
  int code = qj::run_window(argc, argv, runtime->executor(), window_operations());
  runtime->shutdown();
  return code;
#else
  write_stderr("Bu derleme pencere olmadan yapıldı; yalnızca komut satırı kipi (--cli) çalışır.\n");
  runtime->shutdown();
  return 1;
#endif
}
