// Sealing on Linux: AES-256-GCM under a per-user key.
//
// Blob: 12-byte nonce, ciphertext, 16-byte tag. The key is HKDF-SHA256 of the random per-user key file,
// salted with the machine id; the entropy is the additional authenticated data.

#include "platform/seal.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "platform/files.hpp"
#include "platform/random.hpp"

namespace qj {

std::string_view seal_failed_message() { return "Linux veri koruması (AES-256-GCM) başarısız"; }

std::string_view seal_protection_hint() {
  return "Sunucu bilgileri bu kullanıcıya ve bu bilgisayara özel bir anahtarla (AES-256-GCM) şifrelenir; yalnızca "
         "bu bilgisayardaki bu kullanıcı açabilir.";
}

std::string_view unseal_failed_message() {
  return "Kayıt dosyası bu Linux kullanıcısıyla açılamıyor (başka bir bilgisayardan/kullanıcıdan kopyalanmış "
         "olabilir).";
}

namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

std::string home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return ".";
}

std::string machine_id() {
  for (const char* p : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    if (auto s = platform::read_file(p)) {
      while (!s->empty() && (s->back() == '\n' || s->back() == ' ')) s->pop_back();
      if (!s->empty()) return *s;
    }
  }
  return {};
}

// Puts the finished temporary key file in place unless a key is there already: link() never replaces.
// Where the file system has no hard links, a rename that refuses to replace does the same.
bool install_key(const std::string& tmp, const std::string& path) {
  if (link(tmp.c_str(), path.c_str()) == 0 || errno == EEXIST) return true;
  if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) return false;
  return renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0 || errno == EEXIST;
}

// The per-user key: read it, or (only when sealing) create it.
//
// Two programs may seal for the first time at the same moment. Each writes its key whole into a file of
// its own and then installs it; the installed file is never opened for writing again, so a key that has
// sealed something never changes. The one that comes second reads and uses the first one's key.
std::optional<std::array<unsigned char, kKeySize>> user_key(bool create) {
  std::string path = seal_key_path();
  std::array<unsigned char, kKeySize> key{};
  auto stored = platform::read_file(path);
  if (stored) {
    if (stored->size() != kKeySize) return std::nullopt;
    std::copy(stored->begin(), stored->end(), key.begin());
    return key;
  }
  if (!create || !stored.error().not_found) return std::nullopt;
  if (!platform::create_dir_all(std::string(platform::parent_path(path)))) return std::nullopt;
  if (!platform::random_bytes(key.data(), kKeySize)) return std::nullopt;
  static std::atomic<unsigned> counter{0};
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    // A name of the same process id may be left over from an earlier run killed mid-way: take the next.
    tmp = path + ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
    fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return std::nullopt;
  }
  if (fd < 0) return std::nullopt;
  bool ok = write(fd, key.data(), kKeySize) == static_cast<ssize_t>(kKeySize) && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  ok = ok && install_key(tmp, path);
  unlink(tmp.c_str());  // after a rename there is nothing left to remove
  if (!ok) return std::nullopt;
  return user_key(false);
}

bool derive_key(const std::array<unsigned char, kKeySize>& ikm, unsigned char* out) {
  std::string salt = machine_id();
  static constexpr std::string_view kInfo = "nerko veri.dat AES-256-GCM";
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr),
                                                                   EVP_PKEY_CTX_free);
  std::size_t len = kKeySize;
  return ctx && EVP_PKEY_derive_init(ctx.get()) > 0 && EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) > 0 &&
         EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), reinterpret_cast<const unsigned char*>(salt.data()),
                                     static_cast<int>(salt.size())) > 0 &&
         EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), ikm.data(), static_cast<int>(ikm.size())) > 0 &&
         EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), reinterpret_cast<const unsigned char*>(kInfo.data()),
                                     static_cast<int>(kInfo.size())) > 0 &&
         EVP_PKEY_derive(ctx.get(), out, &len) > 0 && len == kKeySize;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

std::optional<std::string> gcm(bool encrypt, const unsigned char* key, std::string_view bytes,
                               std::string_view aad) {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) return std::nullopt;
  unsigned char nonce[kNonceSize];
  std::string_view body = bytes;
  if (encrypt) {
    if (!platform::random_bytes(nonce, kNonceSize)) return std::nullopt;
  } else {
    if (bytes.size() < kNonceSize + kTagSize) return std::nullopt;
    std::copy_n(bytes.data(), kNonceSize, nonce);
    body = bytes.substr(kNonceSize, bytes.size() - kNonceSize - kTagSize);
  }
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, nonce, encrypt ? 1 : 0) != 1)
    return std::nullopt;
  int n = 0;
  if (EVP_CipherUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(aad.data()),
                       static_cast<int>(aad.size())) != 1)
    return std::nullopt;
  std::string out;
  if (encrypt) out.assign(reinterpret_cast<const char*>(nonce), kNonceSize);
  std::size_t at = out.size();
  out.resize(at + body.size() + kTagSize);
  auto* dst = reinterpret_cast<unsigned char*>(out.data()) + at;
  if (!body.empty() &&
      EVP_CipherUpdate(ctx.get(), dst, &n, reinterpret_cast<const unsigned char*>(body.data()),
                       static_cast<int>(body.size())) != 1)
    return std::nullopt;
  if (!encrypt) {
    std::string tag(bytes.substr(bytes.size() - kTagSize));
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1) return std::nullopt;
  }
  int fin = 0;
  if (EVP_CipherFinal_ex(ctx.get(), dst + body.size(), &fin) != 1) return std::nullopt;
  if (encrypt) {
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, dst + body.size()) != 1)
      return std::nullopt;
  } else {
    out.resize(at + body.size());
  }
  return out;
}

}  // namespace

std::string seal_key_path() {
  std::string base;
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && x[0] == '/')
    base = x;
  else
    base = home_dir() + "/.local/share";
  return base + "/nerko-proxy-yonetici/veri-anahtari";
}

std::expected<std::string, std::string> seal_transform(std::string_view bytes, SealDirection direction,
                                                       std::string_view entropy) {
  bool encrypt = direction == SealDirection::Seal;
  auto ikm = user_key(encrypt);
  unsigned char key[kKeySize];
  if (!ikm || !derive_key(*ikm, key)) return std::unexpected(std::string(seal_failed_message()));
  auto out = gcm(encrypt, key, bytes, entropy);
  OPENSSL_cleanse(key, sizeof key);
  if (!out) return std::unexpected(std::string(seal_failed_message()));
  return std::move(*out);
}

}  // namespace qj
