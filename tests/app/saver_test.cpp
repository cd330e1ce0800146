// The background writer of the data file: order and the newest copy on disk (a real data folder), the
// coalescing of waiting copies, failures coming back as notices, and the writes finished on close.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "app/saver.hpp"
#include "app_fixture.hpp"
#include "store/datafile.hpp"

namespace qj {
namespace {

namespace stdfs = std::filesystem;
using testing::AppFixture;
using testing::server;

// A data folder and key folder of its own in a fresh temporary folder.
class StoreSaverOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (stdfs::temp_directory_path() / "qj-saver-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    setenv("QJ_DATA_DIR", (root_ / "veri").c_str(), 1);
    setenv("XDG_DATA_HOME", (root_ / "keys").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("QJ_DATA_DIR");
    unsetenv("XDG_DATA_HOME");
    stdfs::remove_all(root_);
  }
  stdfs::path root_;
};

// A Store told apart by `mark`, carrying a list large enough that writing it takes real time.
Store marked_store(uint64_t mark) {
  Store s = empty_store();
  Server srv = server(1, "a", "10.0.0.1");
  std::string list;
  for (int i = 0; i < 2000; ++i) list += "203.0.113.7:" + std::to_string(20000 + i) + ":u:p\n";
  set_saved_list(srv, AddressKind::Ipv4, std::move(list), 2000);
  s.servers.push_back(std::move(srv));
  s.next_id = mark;
  return s;
}

// A writer that holds its first call until released, so the test can queue copies behind it.
struct GatedWriter {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool released = false;
  std::vector<uint64_t> written;  // next_id of every copy written, in order
  bool real_file = false;

  StoreSaver::Writer writer() {
    return [this](const Store& s) -> std::expected<void, std::string> {
      {
        std::unique_lock lock(mu);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return released; });
        written.push_back(s.next_id);
      }
      if (real_file) return save_store(s);
      return {};
    };
  }
  void wait_entered() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

TEST_F(StoreSaverOnDisk, CopiesAreWrittenInOrderAndTheLastOneIsOnDisk) {
  std::vector<uint64_t> written;
  StoreSaver saver(nullptr);
  auto writer = [&](const Store& s) {
    written.push_back(s.next_id);  // only the writer thread touches it until finish()
    return save_store(s);
  };
  Store last;
  for (uint64_t mark = 2; mark <= 40; ++mark) {
    last = marked_store(mark);  // built once: the list's time stamp is the current second
    saver.submit(last, writer);
  }
  saver.finish();
  ASSERT_FALSE(written.empty());
  EXPECT_TRUE(std::ranges::is_sorted(written)) << "an older copy was written after a newer one";
  EXPECT_EQ(written.back(), 40u);
  auto loaded = load_store();
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(*loaded, last);
  EXPECT_TRUE(saver.take_failures().empty());
  EXPECT_FALSE(stdfs::exists(root_ / "veri" / "veri.dat.tmp"));
}

TEST(StoreSaver, CopiesWaitingBehindAWriteCollapseIntoTheNewest) {
  GatedWriter gate;
  StoreSaver saver(nullptr);
  saver.submit(marked_store(1), gate.writer());
  gate.wait_entered();
  for (uint64_t mark = 2; mark <= 5; ++mark) saver.submit(marked_store(mark), gate.writer());
  gate.release();
  saver.finish();
  EXPECT_EQ(gate.written, (std::vector<uint64_t>{1, 5}));
  // The writer is idle again and takes the next copy.
  saver.submit(marked_store(6), gate.writer());
  saver.finish();
  EXPECT_EQ(gate.written, (std::vector<uint64_t>{1, 5, 6}));
}

TEST(StoreSaver, FailuresComeBackAsNoticesAndWakeTheWindow) {
  struct Case {
    const char* name;
    std::function<std::expected<void, std::string>(const Store&)> writer;
    std::vector<std::string> notices;
  };
  const std::vector<Case> cases = {
      {"ok", [](const Store&) -> std::expected<void, std::string> { return {}; }, {}},
      {"error",
       [](const Store&) -> std::expected<void, std::string> { return std::unexpected(std::string("Disk dolu (os error 28)")); },
       {"Kaydedilemedi: Disk dolu (os error 28)"}},
      {"throws", [](const Store&) -> std::expected<void, std::string> { throw std::runtime_error("bozuk"); },
       {"Kaydedilemedi: bozuk"}},
  };
  for (const Case& c : cases) {
    AppFixture f({server(1, "a", "h")});
    f.app.hooks.save_store = c.writer;
    start_background_saves(f.app);
    JobUpdate u;
    u.server_id = 1;
    u.host_key = "SHA256:k";
    f.send(u);
    apply_job_updates(f.app);
    EXPECT_TRUE(f.app.notices.empty()) << c.name << ": the write is not waited for";
    f.app.saver->finish();
    EXPECT_EQ(f.repaints, c.notices.empty() ? 0 : 1) << c.name;
    apply_job_updates(f.app);  // the next frame, with no update of its own
    std::vector<std::string> texts;
    for (const Notice& n : f.app.notices) {
      texts.push_back(n.text);
      EXPECT_FALSE(n.ok) << c.name;
    }
    EXPECT_EQ(texts, c.notices) << c.name;
    apply_job_updates(f.app);
    EXPECT_EQ(f.app.notices.size(), c.notices.size()) << c.name << ": a failure is reported once";
  }
}

TEST(StoreSaver, AFailedWriteDoesNotStopLaterOnes) {
  std::atomic<int> calls = 0;
  std::vector<uint64_t> ok;
  StoreSaver saver(nullptr);
  auto writer = [&](const Store& s) -> std::expected<void, std::string> {
    if (calls++ == 0) return std::unexpected(std::string("ilk"));
    ok.push_back(s.next_id);
    return {};
  };
  saver.submit(marked_store(1), writer);
  saver.finish();
  saver.submit(marked_store(2), writer);
  saver.finish();
  EXPECT_EQ(saver.take_failures(), (std::vector<std::string>{"ilk"}));
  EXPECT_EQ(ok, (std::vector<uint64_t>{2}));
}

// What waits when the window closes reaches the file: through finish on a normal close, through the
// writer's end when the window state goes away without it.
TEST_F(StoreSaverOnDisk, WaitingWritesAreFinishedOnClose) {
  for (const bool explicit_finish : {true, false}) {
    stdfs::remove_all(root_ / "veri");
    GatedWriter gate;
    gate.real_file = true;
    auto saver = std::make_unique<StoreSaver>(nullptr);
    saver->submit(marked_store(7), gate.writer());
    gate.wait_entered();
    saver->submit(marked_store(8), gate.writer());
    std::thread closer([&] {
      if (explicit_finish) saver->finish();
      else saver.reset();
    });
    gate.release();
    closer.join();
    EXPECT_EQ(gate.written, (std::vector<uint64_t>{7, 8})) << explicit_finish;
    auto loaded = load_store();
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_EQ(loaded->next_id, 8u) << explicit_finish;
  }
}

TEST_F(StoreSaverOnDisk, TheWindowStateWritesItsLastChangeBeforeItEnds) {
  for (const bool explicit_finish : {true, false}) {
    stdfs::remove_all(root_ / "veri");
    Store expected;
    {
      AppFixture f({server(1, "a", "h")});
      f.app.hooks.save_store = [](const Store& s) { return save_store(s); };
      start_background_saves(f.app);
      for (uint64_t i = 1; i <= 3; ++i) {
        JobUpdate u;
        u.server_id = 1;
        u.list = ListPart{"198.51.100.1:" + std::to_string(i) + ":u:p\n", AddressKind::Ipv6, i};
        f.send(std::move(u));
        apply_job_updates(f.app);
      }
      expected = f.app.store;
      if (explicit_finish) {
        EXPECT_TRUE(finish_background_saves(f.app).empty());
      }
    }
    auto loaded = load_store();
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_EQ(*loaded, expected) << explicit_finish;
    EXPECT_EQ(find_saved_list(loaded->servers[0], AddressKind::Ipv6)->count, 3u);
  }
}

}  // namespace
}  // namespace qj
