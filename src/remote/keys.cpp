#include "remote/keys.hpp"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "store/records.hpp"
#include "text/base64.hpp"
#include "text/number.hpp"

namespace qj {
namespace {

using Bytes = std::vector<uint8_t>;

// Wiped on destruction: decrypted key material and derived keys pass through these.
struct Secret {
  Bytes b;
  Secret() = default;
  explicit Secret(Bytes v) : b(std::move(v)) {}
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() {
    if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
  }
};

std::string reason_malformed() { return "PuTTY anahtar dosyası bozuk"; }

std::optional<Bytes> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return out;
}

// SSH wire format: uint32 big-endian lengths in front of strings.
struct Reader {
  const Bytes& data;
  std::size_t pos = 0;
  std::optional<Bytes> string() {
    if (data.size() - pos < 4) return std::nullopt;
    uint32_t n = (uint32_t(data[pos]) << 24) | (uint32_t(data[pos + 1]) << 16) | (uint32_t(data[pos + 2]) << 8) |
                 uint32_t(data[pos + 3]);
    pos += 4;
    if (data.size() - pos < n) return std::nullopt;
    Bytes out(data.begin() + static_cast<std::ptrdiff_t>(pos), data.begin() + static_cast<std::ptrdiff_t>(pos + n));
    pos += n;
    return out;
  }
};

void put_u32(Bytes& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void put_string(Bytes& out, const uint8_t* p, std::size_t n) {
  put_u32(out, static_cast<uint32_t>(n));
  out.insert(out.end(), p, p + n);
}
void put_string(Bytes& out, const Bytes& b) { put_string(out, b.data(), b.size()); }
void put_string(Bytes& out, std::string_view s) {
  put_string(out, reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

Bytes digest(const EVP_MD* md, std::initializer_list<std::pair<const void*, std::size_t>> parts) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, md, nullptr);
  for (auto [p, n] : parts) EVP_DigestUpdate(ctx, p, n);
  EVP_DigestFinal_ex(ctx, out.data(), &len);
  EVP_MD_CTX_free(ctx);
  out.resize(len);
  return out;
}

struct PpkFile {
  int version = 0;
  std::string algorithm;
  std::string encryption;
  std::string comment;
  Bytes public_blob;
  Bytes private_blob;
  std::string kdf;  // v3, encrypted only
  uint32_t memory = 0, passes = 0, parallelism = 0;
  Bytes salt;
  Bytes mac;
};

std::expected<PpkFile, std::string> parse_ppk(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  std::size_t i = 0;
  auto field = [&](std::string_view name) -> std::optional<std::string_view> {
    if (i >= lines.size()) return std::nullopt;
    std::string_view line = lines[i];
    if (!line.starts_with(name) || line.substr(name.size(), 2) != ": ") return std::nullopt;
    ++i;
    return line.substr(name.size() + 2);
  };
  auto base64_lines = [&](std::string_view name) -> std::optional<Bytes> {
    auto count = field(name);
    if (!count || count->size() > 6) return std::nullopt;
    const std::optional<uint64_t> n = parse_digits(*count);
    if (!n || lines.size() - i < *n) return std::nullopt;
    std::string joined;
    for (std::size_t k = 0; k < *n; ++k) joined.append(lines[i + k]);
    i += *n;
    return base64_decode(joined);
  };
  auto number = [](std::string_view s) -> std::optional<uint32_t> {
    if (s.size() > 9) return std::nullopt;
    const std::optional<uint64_t> v = parse_digits(s);
    if (!v) return std::nullopt;
    return static_cast<uint32_t>(*v);
  };

  PpkFile f;
  if (lines.empty()) return std::unexpected(reason_malformed());
  std::string_view head = lines[0];
  if (auto alg = (head.starts_with("PuTTY-User-Key-File-2: ") ? std::optional(head.substr(23)) : std::nullopt)) {
    f.version = 2;
    f.algorithm = std::string(*alg);
  } else if (head.starts_with("PuTTY-User-Key-File-3: ")) {
    f.version = 3;
    f.algorithm = std::string(head.substr(23));
  } else if (head.starts_with("PuTTY-User-Key-File-")) {
    return std::unexpected("desteklenmeyen PuTTY anahtar sürümü");
  } else {
    return std::unexpected(reason_malformed());
  }
  i = 1;
  auto enc = field("Encryption");
  auto comment = field("Comment");
  if (!enc || !comment) return std::unexpected(reason_malformed());
  f.encryption = std::string(*enc);
  f.comment = std::string(*comment);
  if (f.encryption != "none" && f.encryption != "aes256-cbc") {
    return std::unexpected("desteklenmeyen PuTTY şifrelemesi: " + f.encryption);
  }
  auto pub = base64_lines("Public-Lines");
  if (!pub) return std::unexpected(reason_malformed());
  f.public_blob = std::move(*pub);
  if (f.version == 3 && f.encryption != "none") {
    auto kdf = field("Key-Derivation");
    auto mem = kdf ? field("Argon2-Memory") : std::nullopt;
    auto passes = mem ? field("Argon2-Passes") : std::nullopt;
    auto par = passes ? field("Argon2-Parallelism") : std::nullopt;
    auto salt = par ? field("Argon2-Salt") : std::nullopt;
    if (!salt) return std::unexpected(reason_malformed());
    f.kdf = std::string(*kdf);
    auto m = number(*mem), p = number(*passes), l = number(*par);
    auto s = hex_decode(*salt);
    if (!m || !p || !l || !s) return std::unexpected(reason_malformed());
    f.memory = *m;
    f.passes = *p;
    f.parallelism = *l;
    f.salt = std::move(*s);
  }
  auto priv = base64_lines("Private-Lines");
  auto mac = priv ? field("Private-MAC") : std::nullopt;
  if (!mac) return std::unexpected(reason_malformed());
  f.private_blob = std::move(*priv);
  auto mac_bytes = hex_decode(*mac);
  if (!mac_bytes) return std::unexpected(reason_malformed());
  f.mac = std::move(*mac_bytes);
  return f;
}

bool aes256_cbc_decrypt(const uint8_t* key, const uint8_t* iv, Bytes& data) {
  if (data.size() % 16 != 0) return false;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv) == 1;
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  int n1 = 0, n2 = 0;
  Bytes out(data.size() + 16);
  ok = ok && EVP_DecryptUpdate(ctx, out.data(), &n1, data.data(), static_cast<int>(data.size())) == 1;
  ok = ok && EVP_DecryptFinal_ex(ctx, out.data() + n1, &n2) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (ok) {
    out.resize(static_cast<std::size_t>(n1 + n2));
    OPENSSL_cleanse(data.data(), data.size());
    data.swap(out);
  }
  OPENSSL_cleanse(out.data(), out.size());
  return ok;
}

// The bytes the file's MAC covers: algorithm, encryption, comment, public blob, (decrypted) private blob.
Bytes mac_input(const PpkFile& f, const Bytes& private_plain) {
  Bytes in;
  put_string(in, f.algorithm);
  put_string(in, f.encryption);
  put_string(in, f.comment);
  put_string(in, f.public_blob);
  put_string(in, private_plain);
  return in;
}

bool mac_matches(const EVP_MD* md, const Bytes& key, const Bytes& input, const Bytes& expected) {
  uint8_t out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  static const uint8_t kEmpty = 0;
  if (!HMAC(md, key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()), input.data(), input.size(), out,
            &len)) {
    return false;
  }
  return len == expected.size() && CRYPTO_memcmp(out, expected.data(), len) == 0;
}

// Decrypts the private blob in place and checks the MAC.
std::expected<void, std::string> unlock(const PpkFile& f, Bytes& priv, std::string_view pass) {
  bool encrypted = f.encryption != "none";
  if (encrypted && pass.empty()) return std::unexpected("anahtar şifreli, parola gerekli");
  std::string_view p = encrypted ? pass : std::string_view{};
  if (f.version == 2) {
    Bytes mac_key;
    if (encrypted) {
      static const uint8_t k0[4] = {0, 0, 0, 0}, k1[4] = {0, 0, 0, 1};
      Secret a(digest(EVP_sha1(), {{k0, 4}, {p.data(), p.size()}}));
      Secret b(digest(EVP_sha1(), {{k1, 4}, {p.data(), p.size()}}));
      Secret key;
      key.b = a.b;
      key.b.insert(key.b.end(), b.b.begin(), b.b.end());
      static const uint8_t iv[16] = {};
      if (!aes256_cbc_decrypt(key.b.data(), iv, priv)) return std::unexpected(reason_malformed());
    }
    static constexpr std::string_view kMacName = "putty-private-key-file-mac-key";
    Secret mk(digest(EVP_sha1(), {{kMacName.data(), kMacName.size()}, {p.data(), p.size()}}));
    if (!mac_matches(EVP_sha1(), mk.b, mac_input(f, priv), f.mac)) {
      return std::unexpected(encrypted ? "parola yanlış ya da dosya bozuk" : "PuTTY anahtar dosyası bozuk (MAC tutmuyor)");
    }
    return {};
  }
  Secret mac_key;
  if (encrypted) {
    argon2_type type;
    if (f.kdf == "Argon2id") type = Argon2_id;
    else if (f.kdf == "Argon2i") type = Argon2_i;
    else if (f.kdf == "Argon2d") type = Argon2_d;
    else return std::unexpected("desteklenmeyen anahtar türetme: " + f.kdf);
    // A hostile file could ask for any amount of memory and time; PuTTY's own choices stay far below this.
    if (f.memory > (1u << 21) || f.passes == 0 || f.passes > 1000 || f.parallelism == 0 || f.parallelism > 64) {
      return std::unexpected("PuTTY anahtarının türetme değerleri desteklenmiyor");
    }
    Secret out(Bytes(80));
    int rc = argon2_hash(f.passes, f.memory, f.parallelism, p.data(), p.size(), f.salt.data(), f.salt.size(),
                         out.b.data(), out.b.size(), nullptr, 0, type, ARGON2_VERSION_13);
    if (rc != ARGON2_OK) return std::unexpected(std::string("Argon2: ") + argon2_error_message(rc));
    if (!aes256_cbc_decrypt(out.b.data(), out.b.data() + 32, priv)) return std::unexpected(reason_malformed());
    mac_key.b.assign(out.b.begin() + 48, out.b.end());
  }
  if (!mac_matches(EVP_sha256(), mac_key.b, mac_input(f, priv), f.mac)) {
    return std::unexpected(encrypted ? "parola yanlış ya da dosya bozuk" : "PuTTY anahtar dosyası bozuk (MAC tutmuyor)");
  }
  return {};
}

// The type-specific private fields of an OpenSSH key, from PuTTY's public and private blobs.
std::expected<void, std::string> openssh_fields(const PpkFile& f, const Bytes& priv, Bytes& out) {
  Reader pub{f.public_blob};
  Reader pr{priv};
  auto type = pub.string();
  if (!type || std::string(type->begin(), type->end()) != f.algorithm) return std::unexpected(reason_malformed());
  put_string(out, *type);
  if (f.algorithm == "ssh-rsa") {
    auto e = pub.string(), n = pub.string();
    auto d = pr.string(), p = pr.string(), q = pr.string(), iqmp = pr.string();
    if (!n || !iqmp) return std::unexpected(reason_malformed());
    for (const Bytes* b : {&*n, &*e, &*d, &*iqmp, &*p, &*q}) put_string(out, *b);
    OPENSSL_cleanse(d->data(), d->size());
    OPENSSL_cleanse(p->data(), p->size());
    OPENSSL_cleanse(q->data(), q->size());
    return {};
  }
  if (f.algorithm.starts_with("ecdsa-sha2-")) {
    auto curve = pub.string(), point = pub.string();
    auto d = pr.string();
    if (!point || !d) return std::unexpected(reason_malformed());
    put_string(out, *curve);
    put_string(out, *point);
    put_string(out, *d);
    OPENSSL_cleanse(d->data(), d->size());
    return {};
  }
  if (f.algorithm == "ssh-ed25519") {
    auto pk = pub.string();
    auto sk = pr.string();
    // PuTTY keeps the 32-byte seed as a little-endian number, so high zero bytes may be missing.
    if (!pk || pk->size() != 32 || !sk || sk->size() > 32) return std::unexpected(reason_malformed());
    Secret both(Bytes(64, 0));
    std::copy(sk->begin(), sk->end(), both.b.begin());
    std::copy(pk->begin(), pk->end(), both.b.begin() + 32);
    OPENSSL_cleanse(sk->data(), sk->size());
    put_string(out, *pk);
    put_string(out, both.b);
    return {};
  }
  return std::unexpected("desteklenmeyen PuTTY anahtar türü: " + f.algorithm);
}

bool is_encrypted_openssh_or_pem(std::string_view text) {
  if (text.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos) return true;
  if (text.find("BEGIN ENCRYPTED PRIVATE KEY") != std::string_view::npos) return true;
  constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
  std::size_t at = text.find(kBegin);
  if (at == std::string_view::npos) return false;
  std::string_view body = text.substr(at + kBegin.size());
  body = body.substr(0, body.find("-----END"));
  auto bytes = base64_decode(body);
  if (!bytes || bytes->size() < 15) return false;
  Reader r{*bytes, 15};  // after "openssh-key-v1\0"
  auto cipher = r.string();
  return cipher && std::string(cipher->begin(), cipher->end()) != "none";
}

// libssh hands an encrypted key that came without a passphrase to OpenSSL with no callback of its own, and
// OpenSSL then asks for one on the terminal, or reads standard input when there is none. A job must never
// wait there: this callback refuses, so a missing passphrase is a decoding error like any other.
int refuse_passphrase_prompt(const char*, char*, size_t, int, int, void*) { return SSH_ERROR; }

// An unencrypted "-----BEGIN OPENSSH PRIVATE KEY-----" text of one key: its public blob, its type-specific
// private fields (type name first) and its comment.
std::string openssh_key_text(const Bytes& public_blob, const Bytes& fields, std::string_view comment) {
  Secret section;
  put_u32(section.b, 0x51a7c0de);  // the two equal check words tell a decrypter it used the right key
  put_u32(section.b, 0x51a7c0de);
  section.b.insert(section.b.end(), fields.begin(), fields.end());
  put_string(section.b, comment);
  for (uint8_t pad = 1; section.b.size() % 8 != 0; ++pad) section.b.push_back(pad);

  Secret whole;
  static constexpr char kMagic[] = "openssh-key-v1";
  whole.b.assign(kMagic, kMagic + sizeof kMagic);  // with its NUL
  put_string(whole.b, "none");
  put_string(whole.b, "none");
  put_string(whole.b, "");
  put_u32(whole.b, 1);
  put_string(whole.b, public_blob);
  put_string(whole.b, section.b);

  std::string b64 = base64_encode(std::string_view(reinterpret_cast<const char*>(whole.b.data()), whole.b.size()));
  std::string pem = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (std::size_t i = 0; i < b64.size(); i += 70) {
    pem.append(b64, i, 70);
    pem.push_back('\n');
  }
  pem += "-----END OPENSSH PRIVATE KEY-----\n";
  OPENSSL_cleanse(b64.data(), b64.size());
  return pem;
}

// OpenSSL's passphrase callback: the given passphrase, or a refusal when there is none (never a prompt).
int give_passphrase(char* buf, int size, int, void* user) {
  const auto* pass = static_cast<const std::string_view*>(user);
  if (pass->empty() || pass->size() > static_cast<std::size_t>(size)) return -1;
  std::copy(pass->begin(), pass->end(), buf);
  return static_cast<int>(pass->size());
}

// An Ed25519 key in a PKCS#8 PEM ("BEGIN PRIVATE KEY", or "BEGIN ENCRYPTED PRIVATE KEY" with its
// passphrase), as OpenSSL writes it, rebuilt as an OpenSSH key: libssh would read such a key, but its
// signature then fails at login. Nothing when the text is not one (other keys, wrong passphrase: libssh
// reads them and gives the reasons).
std::optional<std::string> pkcs8_ed25519_to_openssh(std::string_view text, std::string_view passphrase) {
  if (text.find("-----BEGIN PRIVATE KEY-----") == std::string_view::npos &&
      text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") == std::string_view::npos) {
    return std::nullopt;
  }
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (bio == nullptr) return std::nullopt;
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, give_passphrase, &passphrase);
  BIO_free(bio);
  ERR_clear_error();
  if (key == nullptr) return std::nullopt;
  Secret seed(Bytes(32));
  Bytes pk(32);
  std::size_t seed_len = seed.b.size(), pk_len = pk.size();
  const bool ok = EVP_PKEY_base_id(key) == EVP_PKEY_ED25519 &&
                  EVP_PKEY_get_raw_private_key(key, seed.b.data(), &seed_len) == 1 &&
                  EVP_PKEY_get_raw_public_key(key, pk.data(), &pk_len) == 1 && seed_len == 32 && pk_len == 32;
  EVP_PKEY_free(key);
  ERR_clear_error();
  if (!ok) return std::nullopt;

  Bytes public_blob;
  put_string(public_blob, "ssh-ed25519");
  put_string(public_blob, pk);
  Secret fields;
  put_string(fields.b, "ssh-ed25519");
  put_string(fields.b, pk);
  Secret both(seed.b);  // OpenSSH keeps the seed and the public key together as the private part
  both.b.insert(both.b.end(), pk.begin(), pk.end());
  put_string(fields.b, both.b);
  return openssh_key_text(public_blob, fields.b, "");
}

}  // namespace

bool is_ppk(std::string_view text) { return text.starts_with("PuTTY-User-Key-File-"); }

std::expected<std::string, std::string> ppk_to_openssh(std::string_view text, std::string_view passphrase) {
  auto file = parse_ppk(text);
  if (!file) return std::unexpected(file.error());
  Secret priv(std::move(file->private_blob));
  if (auto ok = unlock(*file, priv.b, passphrase); !ok) return std::unexpected(ok.error());

  Secret fields;
  if (auto ok = openssh_fields(*file, priv.b, fields.b); !ok) return std::unexpected(ok.error());
  return openssh_key_text(file->public_blob, fields.b, file->comment);
}

std::expected<SshKey, std::string> decode_private_key(std::string_view text, std::string_view passphrase) {
  ssh_key raw = nullptr;
  if (is_ppk(text)) {
    auto pem = ppk_to_openssh(text, passphrase);
    if (!pem) return std::unexpected(pem.error());
    int rc = ssh_pki_import_privkey_base64(pem->c_str(), nullptr, refuse_passphrase_prompt, nullptr, &raw);
    OPENSSL_cleanse(pem->data(), pem->size());
    if (rc != SSH_OK || raw == nullptr) return std::unexpected("PuTTY anahtarı çözümlenemedi");
    return SshKey(raw);
  }
  if (text.find("-----BEGIN ") == std::string_view::npos) return std::unexpected("tanınmayan anahtar biçimi");
  if (std::optional<std::string> rebuilt = pkcs8_ed25519_to_openssh(text, passphrase)) {
    int rc = ssh_pki_import_privkey_base64(rebuilt->c_str(), nullptr, refuse_passphrase_prompt, nullptr, &raw);
    OPENSSL_cleanse(rebuilt->data(), rebuilt->size());
    if (rc != SSH_OK || raw == nullptr) return std::unexpected("anahtar çözümlenemedi");
    return SshKey(raw);
  }
  std::string copy(text);
  copy.push_back('\n');
  std::string pass(passphrase);
  int rc = ssh_pki_import_privkey_base64(copy.c_str(), pass.empty() ? nullptr : pass.c_str(), refuse_passphrase_prompt,
                                         nullptr, &raw);
  OPENSSL_cleanse(copy.data(), copy.size());
  OPENSSL_cleanse(pass.data(), pass.size());
  if (rc == SSH_OK && raw != nullptr) return SshKey(raw);
  if (is_encrypted_openssh_or_pem(text)) {
    return std::unexpected(passphrase.empty() ? "anahtar şifreli, parola gerekli" : "parola yanlış ya da anahtar bozuk");
  }
  return std::unexpected("anahtar çözümlenemedi");
}

}  // namespace qj
