// A small stand-in for libFuzzer, linked into fuzz harnesses when the build has no libFuzzer (g++).
// It understands the part of libFuzzer's command line that tools/fuzz.sh and the corpus tests use:
//
//   harness [-runs=0] [-max_total_time=S] [-seed=N] [-artifact_prefix=P] FILE_OR_DIR...
//
// Every given input is run once; with -max_total_time it then mutates the inputs (bit flips, byte
// changes, inserts, erases, duplicated ranges, splices, JSON-ish tokens) until the time is up. There is
// no coverage feedback: it is a bounded smoke fuzzer under the sanitizers. A crashing input is written to
// P + "crash-input" before the process dies.

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define QJ_HAVE_SANITIZER_CALLBACK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QJ_HAVE_SANITIZER_CALLBACK 1
#endif
#endif
#ifdef QJ_HAVE_SANITIZER_CALLBACK
#include <sanitizer/common_interface_defs.h>
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::string g_artifact_prefix = "./";
const std::string* g_current = nullptr;

void dump_current() {
  if (!g_current) return;
  std::string path = g_artifact_prefix + "crash-input";
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(g_current->data(), 1, g_current->size(), f);
    std::fclose(f);
    std::fprintf(stderr, "\n== çökme girdisi: %s (%zu bayt)\n", path.c_str(), g_current->size());
  }
}

void on_signal(int sig) {
  dump_current();
  signal(sig, SIG_DFL);
  raise(sig);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void collect(const std::string& path, std::vector<std::string>& out) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    out.push_back(read_file(path));
    return;
  }
  if (DIR* d = opendir(path.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      collect(path + "/" + e->d_name, out);
    }
    closedir(d);
  }
}

void run_one(const std::string& input) {
  g_current = &input;
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  g_current = nullptr;
}

const char* const kTokens[] = {"{", "}", "[", "]", ",", ":", "\"", "\\", "\\u", "\\ud800", "null", "true",
                               "false", "0", "-", "1e999", ".5", "18446744073709551616", "\n", " ",
                               "\"servers\"", "\"id\"", "\"kind\"", "\"Ipv4\"", "\xc3\xa7", "\xff"};

std::string mutate(const std::vector<std::string>& corpus, std::mt19937_64& rng) {
  std::string s = corpus[rng() % corpus.size()];
  int rounds = 1 + static_cast<int>(rng() % 4);
  for (int r = 0; r < rounds; ++r) {
    std::size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 7) {
      case 0:
        if (!s.empty()) s[pos % s.size()] ^= static_cast<char>(1u << (rng() % 8));
        break;
      case 1:
        if (!s.empty()) s[pos % s.size()] = static_cast<char>(rng());
        break;
      case 2: s.insert(pos, 1, static_cast<char>(rng())); break;
      case 3:
        if (!s.empty()) s.erase(pos % s.size(), 1 + rng() % 8);
        break;
      case 4:
        if (!s.empty()) {
          std::size_t from = rng() % s.size();
          std::string part = s.substr(from, 1 + rng() % 16);
          s.insert(pos, part);
        }
        break;
      case 5: {
        const std::string& other = corpus[rng() % corpus.size()];
        if (!other.empty()) {
          std::size_t from = rng() % other.size();
          s = s.substr(0, pos) + other.substr(from);
        }
        break;
      }
      default: s.insert(pos, kTokens[rng() % (sizeof kTokens / sizeof kTokens[0])]); break;
    }
    if (s.size() > 1 << 16) s.resize(1 << 16);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  long max_seconds = 0;
  uint64_t seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  std::vector<std::string> corpus;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("-max_total_time=", 0) == 0)
      max_seconds = std::atol(a.c_str() + 16);
    else if (a.rfind("-seed=", 0) == 0)
      seed = std::strtoull(a.c_str() + 6, nullptr, 10);
    else if (a.rfind("-artifact_prefix=", 0) == 0)
      g_artifact_prefix = a.substr(17);
    else if (a[0] == '-')
      continue;  // other libFuzzer options do not apply here
    else
      collect(a, corpus);
  }
#ifdef QJ_HAVE_SANITIZER_CALLBACK
  __sanitizer_set_death_callback(dump_current);
#endif
  for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) signal(sig, on_signal);

  for (const auto& input : corpus) run_one(input);
  run_one(std::string());
  std::fprintf(stderr, "%zu girdi çalıştırıldı\n", corpus.size() + 1);
  if (max_seconds <= 0) return 0;

  if (corpus.empty()) corpus.push_back("{}");
  std::mt19937_64 rng(seed);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(max_seconds);
  uint64_t runs = 0;
  while (std::chrono::steady_clock::now() < end) {
    for (int k = 0; k < 256; ++k, ++runs) run_one(mutate(corpus, rng));
  }
  std::fprintf(stderr, "%llu değişken girdi çalıştırıldı (tohum %llu)\n", static_cast<unsigned long long>(runs),
               static_cast<unsigned long long>(seed));
  return 0;
}
