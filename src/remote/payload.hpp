#pragma once
// The payloads the program carries: two builds of the proxy executable (Linux x86_64 and aarch64) and the
// installer/management scripts of the two proxy sets. They are packed at build time (payload/pack) as raw
// DEFLATE scrambled with an xorshift64 keystream, and unpacked in memory by the job that needs one.
// Nothing is cached between jobs, so a damaged payload fails every operation that needs it the same way.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qj {

// One built-in proxy executable. The generated payload source defines the two records.
struct EmbeddedBuild {
  std::string_view name;          // "x86_64" or "aarch64"
  std::string_view sha256;        // digest of the unpacked executable, 64 lower-case hex digits
  std::span<const uint8_t> data;  // stored form: scrambled raw DEFLATE
  uint64_t size = 0;              // unpacked length in bytes
  bool dynamic = false;           // dynamically linked: the upload checks its libraries on the server
  std::string_view version;       // the executable's own version text, named in the upload's log lines
};

// "uname -m" output, trimmed, compared exactly: "x86_64"/"amd64" and "aarch64"/"arm64"/"armv8l".
// Every other machine name has no build.
std::optional<EmbeddedBuild> embedded_build_for_arch(std::string_view machine);

// The executable's bytes, or "gömülü 3proxy bozuk" / "gömülü 3proxy boyutu tutmuyor".
std::expected<std::vector<uint8_t>, std::string> unpack_embedded_build(const EmbeddedBuild& build);

// The script of the IPv4 set (true) or of the IPv6 set (false), or "gömülü betik bozuk" /
// "gömülü betik UTF-8 değil".
std::expected<std::string, std::string> embedded_script(bool ipv4);

// The unpack step of embedded_script for any stored bytes.
std::expected<std::string, std::string> unpack_script(std::span<const uint8_t> stored);

// The keystream step shared by both unpack routines, with the seed the payloads were packed with.
std::vector<uint8_t> unscramble_payload(std::span<const uint8_t> stored);

// Both builds, x86_64 first.
std::span<const EmbeddedBuild> embedded_builds();

// XORs the xorshift64 keystream started from `seed` into `bytes`. The state is stepped before every byte
// (so the seed itself never yields a key byte) and the key byte is bits 24-31 of the new state. Packing and
// unpacking are the same operation; the packer tool shares this very function.
inline void apply_payload_keystream(std::span<uint8_t> bytes, uint64_t seed) {
  uint64_t state = seed;
  for (uint8_t& b : bytes) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    b ^= static_cast<uint8_t>(state >> 24);
  }
}

// What the generated payload source (built by payload/pack) defines.
namespace embedded {
extern const uint64_t kSeed;
extern const EmbeddedBuild kBuilds[2];  // x86_64, aarch64
extern const std::span<const uint8_t> kScriptIpv4;
extern const std::span<const uint8_t> kScriptIpv6;
}  // namespace embedded

}  // namespace qj
