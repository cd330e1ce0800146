#pragma once
// The seven server operations. Each opens its own SSH session, reports through its JobContext, sends what
// it learned as JobUpdate messages and ends with a one-line summary or the user's message. Start them with
// start_job(ops, server_id, title, op_x, request).

#include <asio.hpp>

#include "remote/job.hpp"
#include "remote/types.hpp"
#include "store/records.hpp"

namespace qj {

asio::awaitable<OpResult> op_server_info(JobContext ctx, ConnectParams conn);
asio::awaitable<OpResult> op_read_status(JobContext ctx, ConnectParams conn);
asio::awaitable<OpResult> op_ip_scan(JobContext ctx, ConnectParams conn);
asio::awaitable<OpResult> op_service_action(JobContext ctx, ServiceRequest req);
asio::awaitable<OpResult> op_run_command(JobContext ctx, CommandRequest req);
asio::awaitable<OpResult> op_deploy(JobContext ctx, DeployRequest req);
asio::awaitable<OpResult> op_manage(JobContext ctx, ManageOpRequest req);

}  // namespace qj
