#include "pack/pack_core.hpp"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdio>

#include "remote/payload.hpp"

namespace qj::pack {

std::expected<std::vector<uint8_t>, std::string> deflate_raw(std::span<const uint8_t> input) {
  if (input.size() > UINT_MAX) return std::unexpected(std::string("girdi çok büyük"));
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::unexpected(std::string("deflateInit2 başarısız"));
  }
  std::vector<uint8_t> out(deflateBound(&zs, static_cast<uLong>(input.size())) + 16);
  zs.next_in = const_cast<Bytef*>(input.data());
  zs.avail_in = static_cast<uInt>(input.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::unexpected(std::string("deflate tamamlanamadı"));
  return out;
}

std::string sha256_hex(std::span<const uint8_t> input) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < len; ++i) {
    s += hex[digest[i] >> 4];
    s += hex[digest[i] & 15];
  }
  return s;
}

std::expected<std::vector<uint8_t>, std::string> pack_payload(std::span<const uint8_t> input, uint64_t seed) {
  auto packed = deflate_raw(input);
  if (!packed) return packed;
  apply_payload_keystream(*packed, seed);
  return packed;
}

namespace {

// A C++ string literal; octal escapes always take three digits, so no following character can join them.
std::string literal(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '?') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

// The bytes as adjacent string literals (they compile far faster than a list of numbers); the array keeps
// one more byte for the closing NUL, which the records leave out.
void write_array(std::string& out, const std::string& name, std::span<const uint8_t> bytes) {
  out += "const uint8_t " + name + "[" + std::to_string(bytes.size() + 1) + "] =";
  if (bytes.empty()) out += " \"\"";
  for (std::size_t i = 0; i < bytes.size(); i += 64) {
    const auto chunk = bytes.subspan(i, std::min<std::size_t>(64, bytes.size() - i));
    out += "\n    " + literal(std::string_view(reinterpret_cast<const char*>(chunk.data()), chunk.size()));
  }
  out += ";\n";
}

}  // namespace

std::expected<std::string, std::string> generate_source(uint64_t seed, const std::vector<BuildInput>& builds,
                                                        std::span<const uint8_t> script_ipv4,
                                                        std::span<const uint8_t> script_ipv6) {
  if (seed == 0) return std::unexpected(std::string("tohum sıfır olamaz"));
  if (builds.size() != 2) return std::unexpected(std::string("iki derleme gerekir"));
  std::string out =
      "// Generated at build time by qj_pack from the proxy executables and the installer scripts.\n"
      "// Do not edit; change the inputs or the packer instead.\n"
      "#include \"remote/payload.hpp\"\n\n"
      "namespace qj::embedded {\n\nnamespace {\n\n";
  std::vector<std::size_t> stored_sizes;
  for (std::size_t i = 0; i < builds.size(); ++i) {
    auto packed = pack_payload(builds[i].bytes, seed);
    if (!packed) return std::unexpected(packed.error());
    write_array(out, "build_" + std::to_string(i), *packed);
    stored_sizes.push_back(packed->size());
  }
  const std::span<const uint8_t> scripts[2] = {script_ipv4, script_ipv6};
  for (std::size_t i = 0; i < 2; ++i) {
    auto packed = pack_payload(scripts[i], seed);
    if (!packed) return std::unexpected(packed.error());
    write_array(out, "script_" + std::to_string(i), *packed);
  }
  char seed_text[32];
  std::snprintf(seed_text, sizeof seed_text, "0x%016llxULL", static_cast<unsigned long long>(seed));
  out += "\n}  // namespace\n\nextern const uint64_t kSeed = " + std::string(seed_text) + ";\n\n";
  out += "extern const EmbeddedBuild kBuilds[2] = {\n";
  for (std::size_t i = 0; i < builds.size(); ++i) {
    const BuildInput& b = builds[i];
    out += "    {" + literal(b.name) + ", " + literal(sha256_hex(b.bytes)) + ", {build_" + std::to_string(i) +
           ", " + std::to_string(stored_sizes[i]) + "}, " + std::to_string(b.bytes.size()) + "ULL, " +
           (b.dynamic ? "true" : "false") + ", " + literal(b.version) + "},\n";
  }
  out += "};\n\n";
  out += "extern const std::span<const uint8_t> kScriptIpv4{script_0, sizeof script_0 - 1};\n";
  out += "extern const std::span<const uint8_t> kScriptIpv6{script_1, sizeof script_1 - 1};\n\n";
  out += "}  // namespace qj::embedded\n";
  return out;
}

}  // namespace qj::pack
