// Frame time and CPU use of the window under a real back end (run it on a virtual display; bench/ui/run.sh
// does). Phase 1 draws frames back to back while the console shows a job with a 1,500,000-byte log;
// phase 2 leaves the same window idle and measures the CPU the whole process uses meanwhile.
//
// qj_bench_ui [--opengl] [--dark] [--overlays] [--frames N] [--idle-seconds S]

#include <sys/resource.h>

#include <asio.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "app/window.hpp"
#include "ui/style.hpp"

namespace {

// Sums user and system CPU time of the whole process, every thread included, in seconds: for
// example utime 1 s 500000 µs plus stime 0 s 250000 µs gives 1.75.
double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Log lines as an installation writes them, mixed with result marks, up to exactly `bytes`.
std::string make_log(std::size_t bytes) {
  std::string log;
  log.reserve(bytes);
  for (int i = 0; log.size() < bytes; ++i) {
    // The i % 9 test comes first, so multiples of 9 give success lines even when they are also
    // multiples of 13 (117 is one); other multiples of 13 give error lines, and all the rest give
    // IPv6 lines.
    if (i % 9 == 0) log += "✅ Proxy " + std::to_string(i) + " başarılı: 203.0.113." + std::to_string(i % 250) + ":" + std::to_string(20000 + i) + "\n";
    else if (i % 13 == 0) log += "✗ HATA: bağlantı zaman aşımına uğradı (" + std::to_string(i) + ")\n";
    else log += "[" + std::to_string(i) + "/100000] IPv6 adresi ekleniyor: 2001:db8:" + std::to_string(i % 65536) + "::1/64\n";
  }
  // Lines are appended whole until the size reaches `bytes`, so the last one usually overshoots;
  // cutting here can leave it unfinished.
  log.resize(bytes);
  return log;
}

}  // namespace

int main(int argc, char** argv) {
  bool opengl = false, dark = false, overlays = false;
  int frames = 300;
  int idle_seconds = 10;
  // Unknown arguments are skipped, and so is a value flag given as the last argument; atoi turns a
  // non-number into 0.
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--opengl")) opengl = true;
    else if (!std::strcmp(argv[i], "--dark")) dark = true;
    else if (!std::strcmp(argv[i], "--overlays")) overlays = true;  // notices and the settings window
    else if (!std::strcmp(argv[i], "--frames") && i + 1 < argc) frames = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--idle-seconds") && i + 1 < argc) idle_seconds = std::atoi(argv[++i]);
  }

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> workers;
  // The work guard keeps these four run() calls from returning while no work is queued, until it
  // is reset after the window closes.
  for (int i = 0; i < 4; ++i) workers.emplace_back([&] { io.run(); });

  using clock = std::chrono::steady_clock;
  std::vector<double> frame_ms, build_ms, build_cpu_ms, render_ms;
  int frame_no = 0;
  // Frames 1 to 20 are not recorded. With the default 300 frames, intervals of frames 21 to 320
  // are kept and the phase ends at frame 320.
  const int warmup = 20;
  double cpu_at_start = 0, cpu_at_end = 0;
  clock::time_point last{};
  enum class Phase { Frames, Idle, Done } phase = Phase::Frames;
  // Atomic because the timer thread sets it while after_frame reads it on the window's thread.
  std::atomic<bool> idle_over{false};
  double idle_cpu = 0, idle_wall = 0;
  int idle_frames = 0;
  std::thread timer;

  qj::WindowRunOptions options;
  options.renderer = opengl ? qj::Renderer::OpenGl : qj::Renderer::Vulkan;
  options.prepare = [&](qj::App& app) {
    qj::Server s = qj::new_server(1);
    s.name = "Almanya-1";
    s.host = "198.51.100.7";
    app.store.servers = {s};
    app.selected = 1;
    app.store.settings.dark = dark;
    qj::set_theme(dark);
    app.views[1].status_requested = true;  // no automatic status refresh: nothing runs but the window
    auto ctx = qj::register_job(app.ops, 1, "IPv6 kurulum — Almanya-1");
    qj::append_log(ctx, make_log(1'500'000));
    qj::finish_job(ctx, qj::JobStatus::ok("Kurulum tamamlandı: 100000 proxy"));
    app.console_job = ctx.job_id;
    app.console_height = 420;
  };
  options.after_frame = [&](qj::App& app) {
    const auto now = clock::now();
    if (phase == Phase::Frames) {
      ++frame_no;
      // The CPU reading at frame 20 starts the same span as the recorded intervals, so the
      // per-frame CPU figure divides matching quantities.
      if (frame_no == warmup) cpu_at_start = cpu_seconds();
      if (frame_no > warmup) {
        frame_ms.push_back(std::chrono::duration<double, std::milli>(now - last).count());
        build_ms.push_back(app.last_build_ms);
        build_cpu_ms.push_back(app.last_build_cpu_ms);
        render_ms.push_back(app.last_render_ms);
      }
      last = now;
      if (frame_no < warmup + frames) {
        // Returning false keeps the window running; this callback returns true only once the idle
        // phase has been measured.
        qj::request_frame_after(app, std::chrono::milliseconds(0));
        return false;
      }
      cpu_at_end = cpu_seconds();
      phase = Phase::Idle;
      // Let the notice of the finished job expire first, so the idle phase is really idle.
      app.notices.clear();
      if (overlays) {
        qj::push_notice(app, "IPv6 kurulum — Almanya-1: Kurulum tamamlandı: 100000 proxy", true);
        qj::push_notice(app, "Kaydedilemedi: No space left on device (os error 28)", false);
        app.settings_open = true;
        qj::request_frame_after(app, std::chrono::milliseconds(0));
      }
      std::printf("IDLE-START\n");
      std::fflush(stdout);
      idle_cpu = cpu_seconds();
      // Holds a start time in seconds here; it becomes the elapsed wall time once the idle phase
      // ends.
      idle_wall = std::chrono::duration<double>(now.time_since_epoch()).count();
      auto repaint = app.ops.repaint;
      // After the sleep, the repaint forces one more after_frame call, which sees idle_over and
      // ends the idle phase. idle_seconds and idle_over are captured by reference, repaint by
      // value.
      timer = std::thread([&, repaint] {
        std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
        idle_over = true;
        repaint();
      });
      return false;
    }
    if (phase == Phase::Idle) {
      if (!idle_over) {
        // Frames drawn while idle are counted; with overlays at least the requested frame lands
        // here.
        ++idle_frames;
        return false;
      }
      idle_cpu = cpu_seconds() - idle_cpu;
      idle_wall = std::chrono::duration<double>(now.time_since_epoch()).count() - idle_wall;
      phase = Phase::Done;
      return true;
    }
    return true;
  };

  auto failure = qj::run_window_once(io.get_executor(), {}, options);
  // The timer is only started in the frames phase, so it is not joinable if the window never got
  // that far.
  if (timer.joinable()) timer.join();
  work.reset();
  io.stop();
  for (auto& t : workers) t.join();
  if (failure) {
    std::fprintf(stderr, "pencere açılamadı: %s\n", failure->c_str());
    return 1;
  }
  std::printf("renderer=%s theme=%s log=1500000 bytes, %zu frames\n", opengl ? "opengl" : "vulkan",
              dark ? "dark" : "light", frame_ms.size());
  auto report = [](const char* what, std::vector<double> v) {
    if (v.empty()) return;
    std::sort(v.begin(), v.end());
    double sum = 0;
    for (double x : v) sum += x;
    // The index is floored: with 300 values, p95 reads index 284 (0.95 × 299 = 284.05) and the
    // median reads index 149.
    auto pct = [&](double p) { return v[static_cast<std::size_t>(p * (v.size() - 1))]; };
    std::printf("  %-32s mean %6.2f ms  median %6.2f ms  p95 %6.2f ms\n", what, sum / v.size(), pct(0.5), pct(0.95));
  };
  report("whole frame (interval)", frame_ms);
  report("build (draw_frame + layout)", build_ms);
  report("build, window thread cpu", build_cpu_ms);
  report("render + present (software)", render_ms);
  std::printf("  process cpu per frame %.2f ms\n",
              frame_ms.empty() ? 0.0 : (cpu_at_end - cpu_at_start) * 1000.0 / frame_ms.size());
  // Idle CPU as a share of one core: 0.05 s of CPU over 10 s of wall time prints 0.50 %.
  std::printf("idle: %.1f s wall, %.3f s cpu = %.2f %% of a core, %d frames drawn while idle\n", idle_wall, idle_cpu,
              idle_wall > 0 ? 100.0 * idle_cpu / idle_wall : 0.0, idle_frames);
  return 0;
}
