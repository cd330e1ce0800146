#pragma once
// Shared by the SSH integration test and the benchmark: the sandbox's facts and a small runtime on which
// a coroutine is run to its end.

#include <asio.hpp>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "store/records.hpp"

namespace qj::testing {

inline std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Standard output of a shell command (standard error dropped); empty when it cannot start.
inline std::string run_tool(const std::string& cmd) {
  std::string out;
  FILE* p = popen((cmd + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 4096> buf;
  while (std::size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  pclose(p);
  return out;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Password login as root on the sandbox server, host key not pinned.
inline ConnectParams sandbox_params() {
  ConnectParams p;
  p.host = env("QJ_SB_HOST");
  p.port = static_cast<uint16_t>(std::atoi(env("QJ_SB_PORT").c_str()));
  p.user = env("QJ_SB_USER").empty() ? "root" : env("QJ_SB_USER");
  p.password = env("QJ_SB_PASSWORD");
  return p;
}

inline ConnectParams sandbox_key_params(const std::string& key_text, const std::string& passphrase = "") {
  ConnectParams p = sandbox_params();
  p.method = AuthMethod::Key;
  p.password.clear();
  p.key = key_text;
  p.passphrase = passphrase;
  return p;
}

// Runs the coroutine on the pool and waits for its result.
template <class T>
T run_on(asio::thread_pool& pool, asio::awaitable<T> work) {
  return asio::co_spawn(pool, std::move(work), asio::use_future).get();
}

}  // namespace qj::testing
