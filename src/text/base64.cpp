/*
 * Wraps OpenSSL's block encoder and streaming decoder. encode sizes and trims the output of
 * EVP_EncodeBlock, and base64_lines cuts that text into 76-column lines. base64_decode feeds the
 * text through a decode context in slices, then finishes the context.
 */
#include "text/base64.hpp"

#include <openssl/evp.h>

namespace qj {

namespace {

std::string encode(const unsigned char* data, std::size_t size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');  // EVP_EncodeBlock writes a closing NUL
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  // n counts the characters without the NUL; for 5 bytes that is 4 * ceil(5/3) = 8. The resize
  // therefore drops the terminator.
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

std::optional<std::vector<uint8_t>> base64_decode(std::string_view text) {
  // At most 3 bytes come from every 4 characters; 3 more bytes are added as headroom.
  std::vector<uint8_t> out(text.size() / 4 * 3 + 3);
  EVP_ENCODE_CTX* ctx = EVP_ENCODE_CTX_new();
  if (ctx == nullptr) return std::nullopt;
  EVP_DecodeInit(ctx);
  int got = 0, last = 0;
  // EVP_DecodeUpdate takes an int length: feed long texts in slices.
  constexpr std::size_t kSlice = 1 << 20;
  std::size_t size = 0;
  bool ok = true;
  for (std::size_t at = 0; ok && at < text.size(); at += kSlice) {
    const std::string_view slice = text.substr(at, kSlice);
    ok = EVP_DecodeUpdate(ctx, out.data() + size, &got, reinterpret_cast<const unsigned char*>(slice.data()),
                          static_cast<int>(slice.size())) >= 0;
    // got counts what this slice completed. Characters of an unfinished group stay in the context,
    // and a later call writes them.
    size += static_cast<std::size_t>(got);
  }
  // Final fails when a group of four is left unfinished, so the whole decode gives nothing.
  ok = ok && EVP_DecodeFinal(ctx, out.data() + size, &last) == 1;
  EVP_ENCODE_CTX_free(ctx);
  if (!ok) return std::nullopt;
  out.resize(size + static_cast<std::size_t>(last));
  return out;
}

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
