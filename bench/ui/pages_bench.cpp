// Frame time of the Proxyler tab with a long list under a real back end (run it on a virtual display;
// bench/ui/run.sh does). The shown list has 100,000 lines and the proxy test table 100,000 rows (every
// third failed). Phase 1 draws frames back to back; phase 2 hands the window a fresh 100,000-line list
// through the job update channel every few frames, the way a "Sunucudan yenile" job delivers it, and
// times the frame that applies it (it also writes the data file, as every stored change does). Phase 3
// replays a test run of the whole list: the rows are filled anew as not yet tested and, frame by frame, a
// batch of them settles (in the order a run settles them: by position, shuffled within windows, as
// probes of different speed finish), the way the test tasks write them; then the run ends and the frame
// after it is timed on its own ("Çalışanları kaydet" asks the key index there).
//
// After the window closes it times, without drawing, the per-frame steps of the tab over the same data
// and the key index the tab rebuilds when the list text changes, so a slow frame can be attributed.
//
// qj_bench_pages [--opengl] [--dark] [--frames N] [--arrivals N] [--stream ROWS_PER_FRAME]
//                [--filter working|failed] [--no-save]
//   --no-save: the data file is not written when a list arrives (to tell the write from the rest)
//   --stream: rows settled per frame in phase 3 (default 1000; 0 leaves phase 3 out)
//   --other-hosts: the arriving lists name other hosts, so no line of them is a working row of the
//                  table (whether "Çalışanları kaydet" has anything to save takes the whole list)

#include <asio.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <expected>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "app/window.hpp"
#include "checker/proxy_line.hpp"
#include "pages/lines.hpp"
#include "pages/tab_proxies_model.hpp"
#include "ui/style.hpp"

namespace {

constexpr std::size_t kLines = 100'000;

// Lines as an IPv4 installation writes them: ip:port:user:pass; `salt` changes every password so each
// arriving list differs from the one shown.
std::string make_list(std::size_t lines, int salt, const char* net = "203.0.") {
  std::string text;
  text.reserve(lines * 48);
  for (std::size_t i = 0; i < lines; ++i) {
    text += net;
    text += std::to_string((i / 250) % 256);
    text += '.';
    text += std::to_string(1 + i % 250);
    text += ':';
    text += std::to_string(20000 + i % 40000);
    text += ":u";
    text += std::to_string(i);
    text += ":p";
    text += std::to_string((i * 7919 + static_cast<std::size_t>(salt)) % 1'000'000);
    text += '\n';
  }
  return text;
}

// Finished rows for every line: two thirds working with an exit address and a latency, the rest failed.
std::vector<qj::CheckRow> make_rows(const std::string& list) {
  std::vector<std::string> lines;
  lines.reserve(kLines);
  std::size_t start = 0;
  while (start < list.size()) {
    const std::size_t end = list.find('\n', start);
    lines.emplace_back(list.substr(start, end - start));
    start = end + 1;
  }
  std::vector<qj::CheckRow> rows = qj::build_check_rows(lines, qj::parse_proxy_lines(lines));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    qj::CheckRow& r = rows[i];
    r.done = true;
    if (i % 3 == 2) {
      r.error = "Bağlantı zaman aşımına uğradı";
    } else {
      r.ok = true;
      r.ms = static_cast<qj::LatencyMs>(40 + i % 400);
      r.ip = "203.0." + std::to_string((i / 250) % 256) + "." + std::to_string(1 + i % 250);
    }
  }
  return rows;
}

// A row as a run starts it: only its label.
qj::CheckRow untested(const qj::CheckRow& row) {
  qj::CheckRow r;
  r.label = row.label;
  return r;
}

struct Stats {
  double mean = 0, median = 0, p95 = 0, max = 0;
};

Stats stats_of(std::vector<double> v) {
  Stats s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  double sum = 0;
  for (double x : v) sum += x;
  s.mean = sum / v.size();
  s.median = v[v.size() / 2];
  s.p95 = v[static_cast<std::size_t>(0.95 * (v.size() - 1))];
  s.max = v.back();
  return s;
}

void report(const char* what, const std::vector<double>& v) {
  if (v.empty()) return;
  const Stats s = stats_of(v);
  std::printf("  %-34s mean %7.2f  median %7.2f  p95 %7.2f  max %7.2f ms\n", what, s.mean, s.median, s.p95, s.max);
}

}  // namespace

int main(int argc, char** argv) {
  bool opengl = false, dark = false, no_save = false, other_hosts = false;
  int frames = 300;
  int arrivals = 10;
  int stream = 1000;
  qj::TestFilter filter = qj::TestFilter::All;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--opengl")) opengl = true;
    else if (!std::strcmp(argv[i], "--dark")) dark = true;
    else if (!std::strcmp(argv[i], "--no-save")) no_save = true;
    else if (!std::strcmp(argv[i], "--other-hosts")) other_hosts = true;
    else if (!std::strcmp(argv[i], "--frames") && i + 1 < argc) frames = std::max(1, std::atoi(argv[++i]));
    else if (!std::strcmp(argv[i], "--arrivals") && i + 1 < argc) arrivals = std::max(0, std::atoi(argv[++i]));
    else if (!std::strcmp(argv[i], "--stream") && i + 1 < argc) stream = std::max(0, std::atoi(argv[++i]));
    else if (!std::strcmp(argv[i], "--filter") && i + 1 < argc) {
      const std::string f = argv[++i];
      filter = f == "working" ? qj::TestFilter::Working : f == "failed" ? qj::TestFilter::Failed : qj::TestFilter::All;
    }
  }

  // Built before the window opens so that generating them is not part of any frame.
  const std::string first_list = make_list(kLines, 0);
  std::vector<qj::CheckRow> rows = make_rows(first_list);
  const std::vector<qj::CheckRow> rows_copy = rows;
  std::vector<std::string> next_lists;
  for (int a = 0; a < arrivals; ++a) next_lists.push_back(make_list(kLines, a + 1, other_hosts ? "198.18." : "203.0."));
  // Phase 3: the rows as a run starts them, and the order in which they settle.
  std::vector<qj::CheckRow> fresh_rows = rows_copy;
  for (qj::CheckRow& r : fresh_rows) r = untested(r);
  std::vector<std::size_t> settle_order(kLines);
  std::iota(settle_order.begin(), settle_order.end(), std::size_t{0});
  {
    std::mt19937 rng(7);
    constexpr std::size_t kWindow = 2000;
    for (std::size_t at = 0; at < settle_order.size(); at += kWindow) {
      const std::size_t end = std::min(at + kWindow, settle_order.size());
      std::shuffle(settle_order.begin() + static_cast<std::ptrdiff_t>(at),
                   settle_order.begin() + static_cast<std::ptrdiff_t>(end), rng);
    }
  }

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread worker([&] { io.run(); });

  using clock = std::chrono::steady_clock;
  std::vector<double> frame_ms, build_ms, build_cpu_ms, render_ms;
  std::vector<double> arrival_build_ms, arrival_build_cpu_ms, arrival_frame_ms, after_arrival_build_ms;
  std::vector<double> stream_build_ms, stream_build_cpu_ms, stream_frame_ms, run_start_build_ms, run_end_build_ms;
  const int warmup = 20;
  const int gap = 6;  // frames between two arrivals, so the frames after one are seen on their own
  int frame_no = 0;
  int arrival_sent = 0;
  int sent_at = -1;  // frame number after which the last list was sent
  bool all_applied = true;
  clock::time_point last{};
  std::optional<qj::JobContext> refresh_job;
  // Phase 3: -1 not started; then the number of rows settled so far; kLines + 1 once the run ended.
  long streamed = -1;
  int stream_started_at = -1;

  qj::WindowRunOptions options;
  options.renderer = opengl ? qj::Renderer::OpenGl : qj::Renderer::Vulkan;
  options.prepare = [&](qj::App& app) {
    qj::Server s = qj::new_server(1);
    s.name = "Almanya-1";
    s.host = "198.51.100.7";
    qj::set_saved_list(s, qj::AddressKind::Ipv4, first_list, kLines);
    app.store.servers = {s};
    app.selected = 1;
    app.store.settings.dark = dark;
    qj::set_theme(dark);
    app.tab = qj::ServerTab::Proxies;
    app.console_minimized = true;
    if (no_save) app.hooks.save_store = [](const qj::Store&) -> std::expected<void, std::string> { return {}; };
    qj::ServerView& view = qj::view_for(app, app.store.servers.front());
    view.status_requested = true;  // no automatic status refresh: nothing runs but the window
    view.shown_kind = qj::AddressKind::Ipv4;
    view.test_filter = filter;
    {
      std::lock_guard lock(view.checker->mutex);
      view.checker->rows = std::move(rows);
      view.checker->elapsed = std::chrono::seconds(42);
    }
    qj::proxy_test_started(view, qj::AddressKind::Ipv4, first_list);
    // The job that delivers the lists; it stays Running so no notice or console change joins the frames.
    refresh_job = qj::register_job(app.ops, 1, "Liste — Almanya-1");
  };
  options.after_frame = [&](qj::App& app) {
    const auto now = clock::now();
    ++frame_no;
    const double interval = std::chrono::duration<double, std::milli>(now - last).count();
    last = now;
    const int steady_end = warmup + frames;
    if (frame_no > warmup && frame_no <= steady_end) {
      frame_ms.push_back(interval);
      build_ms.push_back(app.last_build_ms);
      build_cpu_ms.push_back(app.last_build_cpu_ms);
      render_ms.push_back(app.last_render_ms);
    } else if (frame_no > steady_end && sent_at >= 0) {
      if (frame_no == sent_at + 1) {
        // The frame whose first step applied the update.
        const qj::SavedList* shown =
            qj::find_saved_list(app.store.servers.front(), qj::AddressKind::Ipv4);
        if (!shown || shown->text != next_lists[arrival_sent - 1]) all_applied = false;
        arrival_build_ms.push_back(app.last_build_ms);
        arrival_build_cpu_ms.push_back(app.last_build_cpu_ms);
        arrival_frame_ms.push_back(interval);
      } else if (frame_no == sent_at + 2) {
        after_arrival_build_ms.push_back(app.last_build_ms);
      }
    }
    if (streamed >= 0) {
      qj::CheckState& state = *qj::view_for(app, app.store.servers.front()).checker;
      std::lock_guard lock(state.mutex);
      if (frame_no == stream_started_at + 1) {
        run_start_build_ms.push_back(app.last_build_ms);
      } else if (streamed <= static_cast<long>(kLines)) {
        stream_build_ms.push_back(app.last_build_ms);
        stream_build_cpu_ms.push_back(app.last_build_cpu_ms);
        stream_frame_ms.push_back(interval);
      } else {
        run_end_build_ms.push_back(app.last_build_ms);
        return true;
      }
      if (streamed == static_cast<long>(kLines)) {
        // Every row is in: the run ends as the runner ends it.
        state.running = false;
        state.elapsed = std::chrono::seconds(42);
        streamed = static_cast<long>(kLines) + 1;
      } else {
        const std::size_t until = std::min(kLines, static_cast<std::size_t>(streamed + stream));
        for (std::size_t k = static_cast<std::size_t>(streamed); k < until; ++k) {
          const std::size_t i = settle_order[k];
          state.rows[i] = rows_copy[i];
          state.settled.push_back(i);
        }
        streamed = static_cast<long>(until);
      }
      qj::request_frame_after(app, std::chrono::milliseconds(0));
      return false;
    }
    if (frame_no >= steady_end && (frame_no - steady_end) % gap == 0 && arrival_sent >= arrivals) {
      if (stream == 0) return true;
      // Phase 3 starts: the rows of a new run, none tested yet.
      qj::ServerView& view = qj::view_for(app, app.store.servers.front());
      // A run starts over the list shown now, as the test button starts it.
      const qj::SavedList* shown = qj::find_saved_list(app.store.servers.front(), qj::AddressKind::Ipv4);
      qj::proxy_test_started(view, qj::AddressKind::Ipv4, shown ? shown->text : std::string());
      qj::CheckState& state = *view.checker;
      std::lock_guard lock(state.mutex);
      state.rows = fresh_rows;
      state.settled.clear();
      ++state.generation;
      state.running = true;
      state.elapsed.reset();
      state.started = clock::now();
      streamed = 0;
      stream_started_at = frame_no;
      qj::request_frame_after(app, std::chrono::milliseconds(0));
      return false;
    }
    if (frame_no >= steady_end && (frame_no - steady_end) % gap == 0) {
      qj::JobUpdate u;
      u.list = qj::ListPart{next_lists[arrival_sent], qj::AddressKind::Ipv4, kLines};
      qj::send_job_update(*refresh_job, std::move(u));
      ++arrival_sent;
      sent_at = frame_no;
    }
    qj::request_frame_after(app, std::chrono::milliseconds(0));
    return false;
  };

  auto failure = qj::run_window_once(io.get_executor(), {}, options);
  work.reset();
  io.stop();
  worker.join();
  if (failure) {
    std::fprintf(stderr, "pencere açılamadı: %s\n", failure->c_str());
    return 1;
  }
  const char* filter_word = filter == qj::TestFilter::Working ? "working" : filter == qj::TestFilter::Failed ? "failed" : "all";
  std::printf("renderer=%s theme=%s list=%zu lines, test rows=%zu (filter %s), %zu frames\n",
              opengl ? "opengl" : "vulkan", dark ? "dark" : "light", kLines, kLines, filter_word, frame_ms.size());
  report("whole frame (interval)", frame_ms);
  report("build (draw_frame + layout)", build_ms);
  report("build, window thread cpu", build_cpu_ms);
  report("render + present (software)", render_ms);
  std::printf("list arrivals: %zu, data file %s, %s%s\n", arrival_build_ms.size(), no_save ? "not written" : "written",
              other_hosts ? "other hosts" : "the tested hosts", all_applied ? "" : " (NOT all applied!)");
  report("arrival frame, build", arrival_build_ms);
  report("arrival frame, build cpu", arrival_build_cpu_ms);
  report("arrival frame, interval", arrival_frame_ms);
  report("frame after arrival, build", after_arrival_build_ms);
  std::printf("test run replayed: %zu rows, %d settled per frame\n", kLines, stream);
  report("run start frame, build", run_start_build_ms);
  report("streaming frames, build", stream_build_ms);
  report("streaming frames, build cpu", stream_build_cpu_ms);
  report("streaming frames, interval", stream_frame_ms);
  report("run end frame, build", run_end_build_ms);

  // The tab's own steps, each timed alone over the same data (median of 15 runs).
  auto time_ms = [](auto&& step) {
    std::vector<double> v;
    for (int i = 0; i < 15; ++i) {
      const auto t0 = clock::now();
      step();
      v.push_back(std::chrono::duration<double, std::milli>(clock::now() - t0).count());
    }
    return stats_of(v).median;
  };
  std::size_t sink = 0;
  std::printf("steps without drawing (median of 15):\n");
  // Full passes over the list or the rows: the tab runs them only when the list or the run is another one.
  std::printf("  %-34s %7.2f ms\n", "split_lines (list change)",
              time_ms([&] { sink += qj::split_lines(first_list).size(); }));
  std::printf("  %-34s %7.2f ms\n", "summarize_results (full pass)",
              time_ms([&] { sink += qj::summarize_results(rows_copy).tested; }));
  std::printf("  %-34s %7.2f ms\n", "filtered_results (full pass)",
              time_ms([&] { sink += qj::filtered_results(rows_copy, filter).size(); }));
  std::printf("  %-34s %7.2f ms\n", "average_latency_text (full pass)",
              time_ms([&] { sink += qj::average_latency_text(rows_copy).value_or("").size(); }));
  {
    // The spans of the shown list, made once per list change.
    qj::Server s = qj::new_server(1);
    qj::set_saved_list(s, qj::AddressKind::Ipv4, first_list, kLines);
    std::printf("  %-34s %7.2f ms\n", "refresh_list_cache (list change)", time_ms([&] {
      qj::ListCache cache;
      qj::refresh_list_cache(cache, qj::find_saved_list(s, qj::AddressKind::Ipv4));
      sink += cache.lines.size();
    }));
  }
  // The key index "Çalışanları kaydet" builds at its press.
  std::printf("  %-34s %7.2f ms\n", "index_lines_by_key (the press)",
              time_ms([&] { sink += qj::index_lines_by_key(first_list).size(); }));
  {
    qj::CheckState state;
    state.rows = rows_copy;
    std::printf("  %-34s %7.2f ms\n", "follow_results (run start)", time_ms([&] {
      qj::ResultTally tally;
      qj::follow_results(tally, state, filter);
      sink += tally.shown.size();
    }));
    {
      // "Çalışanları kaydet" asks whether a list line is a working row's key: at once for the tested
      // list; through the whole list when none is (every host changed).
      qj::ResultTally done;
      qj::follow_results(done, state, filter);
      std::string strange = first_list;
      for (std::size_t at = 0; at < strange.size(); at = strange.find('\n', at) + 1) strange[at] = '1';
      std::printf("  %-34s %7.2f ms\n", "any_working_listed (first line)",
                  time_ms([&] { sink += qj::any_working_listed(done, state.rows, first_list); }));
      std::printf("  %-34s %7.2f ms\n", "any_working_listed (no line)",
                  time_ms([&] { sink += qj::any_working_listed(done, state.rows, strange); }));
      std::printf("  %-34s %7.2f ms\n", "the same, 10,000 lines (a frame)", time_ms([&] {
        std::size_t from = 0;
        sink += qj::any_working_listed_step(done, state.rows, strange, from, 10'000).has_value();
      }));
    }
    // One frame of a run: 1000 rows settle (as phase 3 settles them) and are taken in.
    qj::ResultTally tally;
    for (qj::CheckRow& r : state.rows) r = untested(r);
    qj::follow_results(tally, state, filter);
    std::vector<double> v;
    for (std::size_t at = 0; at + 1000 <= 15 * 1000; at += 1000) {
      for (std::size_t k = at; k < at + 1000; ++k) {
        state.rows[settle_order[k]] = rows_copy[settle_order[k]];
        state.settled.push_back(settle_order[k]);
      }
      const auto t0 = clock::now();
      qj::follow_results(tally, state, filter);
      v.push_back(std::chrono::duration<double, std::milli>(clock::now() - t0).count());
      sink += tally.counts.tested;
    }
    std::printf("  %-34s %7.2f ms\n", "follow_results (1000 rows settled)", stats_of(v).median);
  }
  {
    qj::Store store;
    qj::Server s = qj::new_server(1);
    qj::set_saved_list(s, qj::AddressKind::Ipv4, first_list, kLines);
    store.servers = {s};
    std::printf("  %-34s %7.2f ms\n", "set_saved_list copy (list change)", time_ms([&] {
      qj::set_saved_list(store.servers.front(), qj::AddressKind::Ipv4, next_lists.empty() ? first_list : next_lists[0], kLines);
    }));
  }
  if (sink == 0) std::printf("\n");
  return all_applied ? 0 : 2;
}
