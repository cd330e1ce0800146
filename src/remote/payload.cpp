#include "remote/payload.hpp"


#include <zlib.h>

#include <climits>

#include "store/records.hpp"
#include "text/space.hpp"
#include "text/utf8.hpp"

namespace qj {

namespace {

// Raw DEFLATE (no zlib or gzip header) with no limit on the output; nothing when the data does not decode
// to the end of a complete stream. Bytes after the end of the stream are not looked at.
std::optional<std::vector<uint8_t>> inflate_raw(std::span<const uint8_t> input) {
  z_stream zs{};
  if (inflateInit2(&zs, -15) != Z_OK) return std::nullopt;
  std::vector<uint8_t> out;
  uint8_t chunk[64 * 1024];
  std::size_t offset = 0;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (zs.avail_in == 0 && offset < input.size()) {
      // zlib counts input in 32-bit units; feed big inputs piece by piece
      const std::size_t n = std::min<std::size_t>(input.size() - offset, UINT_MAX);
      zs.next_in = const_cast<Bytef*>(input.data() + offset);
      zs.avail_in = static_cast<uInt>(n);
      offset += n;
    }
    zs.next_out = chunk;
    zs.avail_out = sizeof chunk;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.insert(out.end(), chunk, chunk + (sizeof chunk - zs.avail_out));
    if (rc == Z_STREAM_END) break;
    if (rc == Z_BUF_ERROR && zs.avail_in == 0 && offset >= input.size()) break;  // input ran out early
    if (rc != Z_OK && rc != Z_BUF_ERROR) break;
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}


}  // namespace

std::span<const EmbeddedBuild> embedded_builds() { return embedded::kBuilds; }

std::optional<EmbeddedBuild> embedded_build_for_arch(std::string_view machine) {
  const std::string_view m = trim_unicode(machine);
  if (m == "x86_64" || m == "amd64") return embedded::kBuilds[0];
  if (m == "aarch64" || m == "arm64" || m == "armv8l") return embedded::kBuilds[1];
  return std::nullopt;
}

std::vector<uint8_t> unscramble_payload(std::span<const uint8_t> stored) {
  std::vector<uint8_t> out(stored.begin(), stored.end());
  apply_payload_keystream(out, embedded::kSeed);
  return out;
}

std::expected<std::vector<uint8_t>, std::string> unpack_embedded_build(const EmbeddedBuild& build) {
  auto bytes = inflate_raw(unscramble_payload(build.data));
  if (!bytes) return std::unexpected(std::string("gömülü 3proxy bozuk"));
  if (bytes->size() != build.size) return std::unexpected(std::string("gömülü 3proxy boyutu tutmuyor"));
  return std::move(*bytes);
}

std::expected<std::string, std::string> unpack_script(std::span<const uint8_t> stored) {
  auto bytes = inflate_raw(unscramble_payload(stored));
  if (!bytes) return std::unexpected(std::string("gömülü betik bozuk"));
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!is_valid_utf8(text)) return std::unexpected(std::string("gömülü betik UTF-8 değil"));
  return std::string(bytes->begin(), bytes->end());
}

std::expected<std::string, std::string> embedded_script(bool ipv4) {
  return unpack_script(ipv4 ? embedded::kScriptIpv4 : embedded::kScriptIpv6);
}

}  // namespace qj
