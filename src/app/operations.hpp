#pragma once
// What the window calls to start remote work and proxy tests, and the few remote-side helpers it needs
// for titles and the deploy confirmation. The window never names an operation itself: start-up fills this
// table once (run_window's `operations` argument), and the tests fill it with stand-ins. An empty entry
// means that kind of work is not available; the dispatcher then starts nothing.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "checker/check_state.hpp"
#include "checker/probe_threads.hpp"
#include "remote/job.hpp"
#include "remote/types.hpp"
#include "store/records.hpp"

namespace qj {

template <class Request>
using OperationFn = std::function<asio::awaitable<OpResult>(JobContext, Request)>;

// One proxy test run as the dispatcher hands it over.
struct ProxyTestRun {
  std::vector<std::string> lines;
  std::shared_ptr<CheckState> state;
  uint64_t concurrency = 50;
  uint64_t timeout_seconds = 10;
  bool ipv4 = false;
  bool socks5 = false;
  std::function<void()> repaint;
};

struct Operations {
  OperationFn<ConnectParams> server_info;  // "Bağlantı testi"
  OperationFn<ConnectParams> read_status;  // "Durum"
  OperationFn<ConnectParams> ip_scan;      // "IP tarama"
  OperationFn<DeployRequest> deploy;
  OperationFn<ServiceRequest> service_action;
  OperationFn<ManageOpRequest> manage;
  OperationFn<CommandRequest> run_command;  // "Komut"
  std::function<asio::awaitable<void>(ProxyTestRun)> check_all;

  std::function<std::expected<DeploySpec, std::string>(const DeployForm&)> validate_form;
  std::function<std::vector<std::pair<std::string, std::string>>(const DeploySpec&)> spec_summary;
  std::function<std::string(uint32_t)> service_action_label;
  std::function<std::string(const ManageRequest&)> manage_request_label;
};

// The table of the real operations the program's window runs (src/app/operations.cpp, outside the window
// library: it links the server operations and the proxy tester). Proxy tests run their probes on `probes`.
Operations window_operations(ProbeThreads& probes);

}  // namespace qj
