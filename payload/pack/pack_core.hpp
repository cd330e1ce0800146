#pragma once
// The build-time half of the embedded payloads: compress, scramble and write the C++ source that holds
// them. The run-time half is src/remote/payload.cpp; both use apply_payload_keystream.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace qj::pack {

// Raw DEFLATE (window bits -15, no header), best compression.
std::expected<std::vector<uint8_t>, std::string> deflate_raw(std::span<const uint8_t> input);

// Lower-case hexadecimal SHA-256 digest.
std::string sha256_hex(std::span<const uint8_t> input);

// deflate_raw followed by the keystream of `seed`: the stored form of one payload.
std::expected<std::vector<uint8_t>, std::string> pack_payload(std::span<const uint8_t> input, uint64_t seed);

struct BuildInput {
  std::string name;             // "x86_64" or "aarch64"
  std::vector<uint8_t> bytes;   // the executable as built
  bool dynamic = false;
  std::string version;
};

// The generated source: the seed, both build records and both stored scripts.
std::expected<std::string, std::string> generate_source(uint64_t seed, const std::vector<BuildInput>& builds,
                                                        std::span<const uint8_t> script_ipv4,
                                                        std::span<const uint8_t> script_ipv6);

}  // namespace qj::pack
