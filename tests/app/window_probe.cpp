// The window alone, started like the program starts it: a runtime of four workers, then run_window.
// With "--seed-store [NAME [NAME2]]" it only writes a data file with two servers (the first named NAME,
// else "Almanya-1", the second NAME2, else unnamed) and a few settings (for the window tests' prepared
// data folder) and exits. The only operation is a stand-in for the Terminal tab's command, which reaches
// no server: it logs the command as the real one does and ends at once, so the console has a job to show;
// it prints "komut N" (its Nth run) on the standard output.
// With QJ_PROBE_STATUS set there is also a stand-in for the status read: it reports a running IPv6 set of
// 20 proxies, ends at once with a long summary, and prints "durum N" (its Nth run) on the standard
// output, so a test can count the jobs the window started.

#include <asio.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "app/operations.hpp"
#include "app/window.hpp"
#include "remote/job.hpp"
#include "store/datafile.hpp"

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--seed-store") == 0) {
    qj::Store store;
    qj::Server a = qj::new_server(1);
    a.name = argc >= 3 ? argv[2] : "Almanya-1";
    a.host = "127.0.0.1";
    a.port = 1;  // nothing listens there: the automatic status refresh fails at once
    a.password = "parola";
    qj::Server b = qj::new_server(2);
    if (argc >= 4) b.name = argv[3];
    b.host = "127.0.0.2";
    b.port = 1;
    b.password = "parola";
    store.servers = {a, b};
    store.next_id = 3;
    auto saved = qj::save_store(store);
    if (!saved) {
      std::fprintf(stderr, "%s\n", saved.error().c_str());
      return 1;
    }
    return 0;
  }
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) workers.emplace_back([&] { io.run(); });
  qj::Operations ops;
  ops.run_command = [](qj::JobContext ctx, qj::CommandRequest request) -> asio::awaitable<qj::OpResult> {
    static std::atomic<int> runs{0};
    std::printf("komut %d\n", ++runs);
    std::fflush(stdout);
    qj::log_line(ctx, "$ " + request.command);
    qj::log_line(ctx, request.command);
    co_return std::string("komut çalıştı");
  };
  if (std::getenv("QJ_PROBE_STATUS")) {
    ops.read_status = [](qj::JobContext ctx, qj::ConnectParams) -> asio::awaitable<qj::OpResult> {
      static std::atomic<int> runs{0};
      std::printf("durum %d\n", ++runs);
      std::fflush(stdout);
      qj::Installation set;
      set.dir = "/root/3proxy";
      set.meta = {{"PTYPE", "http"}, {"AUTH", "proxy1"}, {"PORT", "10000"}, {"LOG", "off"}};
      set.count = 20;
      set.running = true;
      qj::JobUpdate update;
      update.status = qj::InstallStatus{};
      update.status->installations.push_back(set);
      qj::send_job_update(ctx, std::move(update));
      qj::log_line(ctx, "Durum okundu");
      // Long enough to wrap onto five lines: the notice reaches down over the Terminal tab's command row.
      co_return std::string(
          "Durum güncellendi: IPv6 kurulumu çalışıyor, 20 proxy, HTTP, rastgele kullanıcı ve şifre, port 10000 ve "
          "sonrası, log kapalı, rotasyon kapalı; sunucu yanıt verdi ve bütün bilgiler okundu. Bu özet bir "
          "satır daha sürer ki bildirim komut satırının üstüne insin.");
    };
  }
  const int code = qj::run_window(argc, argv, io.get_executor(), std::move(ops));
  work.reset();
  io.stop();
  for (auto& t : workers) t.join();
  return code;
}
