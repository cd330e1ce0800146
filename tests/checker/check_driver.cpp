// Runs the command line's "check" action on its own, for trying a list by hand:
//   checker_check_driver check --list proxies.txt [--kind ipv4] [--proto socks5]
// Two extra words point the probes at another echo service (a local one while testing):
//   --echo-host 127.0.0.1 --echo-port 8080

#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "checker/cli_check.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  qj::CheckOptions options = qj::check_options_from_args(args);
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--echo-host") options.echo = qj::EchoService{args[i + 1], options.echo ? options.echo->port : uint16_t{80}};
    if (args[i] == "--echo-port") {
      if (!options.echo) options.echo = qj::EchoService{};
      options.echo->port = static_cast<uint16_t>(std::stoul(args[i + 1]));
    }
  }
  asio::io_context context;
  auto work = asio::make_work_guard(context);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { context.run(); });
  const int code = qj::run_check_action(context.get_executor(), options, std::cout, std::cerr);
  work.reset();
  context.stop();
  for (auto& t : threads) t.join();
  return code;
}
