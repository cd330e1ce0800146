#include "text/base64.hpp"

#include <openssl/evp.h>

namespace qj {

namespace {

std::string encode(const unsigned char* data, std::size_t size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');  // EVP_EncodeBlock writes a closing NUL
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  return encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string base64_lines(std::span<const uint8_t> bytes) {
  constexpr std::size_t kColumns = 76;
  const std::string text = encode(bytes.data(), bytes.size());
  std::string out;
  out.reserve(text.size() + text.size() / kColumns + 1);
  for (std::size_t at = 0; at < text.size(); at += kColumns) {
    out.append(text, at, kColumns);
    out.push_back('\n');
  }
  return out;
}

}  // namespace qj
