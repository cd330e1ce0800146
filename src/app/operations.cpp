// The window names no operation itself; this is where it learns them.

#include "app/operations.hpp"

#include <string>
#include <utility>

#include "checker/run.hpp"
#include "remote/ops/ops.hpp"
#include "remote/ops/service.hpp"
#include "remote/spec.hpp"

namespace qj {

// Fills the Operations table the window uses: the remote operations as plain function targets, and
// the checker, form validation, summary and label helpers wrapped in lambdas.
Operations window_operations(ProbeThreads& probes) {
  Operations ops;
  ops.server_info = op_server_info;
  ops.read_status = op_read_status;
  ops.ip_scan = op_ip_scan;
  ops.deploy = op_deploy;
  ops.service_action = op_service_action;
  ops.manage = op_manage;
  ops.run_command = op_run_command;
  // Captures `probes` by reference, so the ProbeThreads passed in must outlive every proxy test
  // started through this table. The lambda unpacks a ProxyTestRun into check_all's separate
  // arguments.
  ops.check_all = [&probes](ProxyTestRun r) {
    return check_all(probes, std::move(r.lines), r.state, r.concurrency, r.timeout_seconds, r.ipv4, r.socks5,
                     r.repaint);
  };
  ops.validate_form = [](const DeployForm& f) { return validate_form(f); };
  ops.spec_summary = [](const DeploySpec& s) { return spec_summary(s); };
  // The window passes the code as uint32_t; it is cast to ServiceAction here and the label copied
  // into a std::string.
  ops.service_action_label = [](uint32_t code) {
    return std::string(service_action_label(static_cast<ServiceAction>(code)));
  };
  ops.manage_request_label = [](const ManageRequest& r) { return manage_request_label(r); };
  return ops;
}

}  // namespace qj
