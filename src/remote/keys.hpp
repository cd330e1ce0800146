#pragma once
// Private keys for public-key login. OpenSSH and PEM keys (PKCS#1, PKCS#8, encrypted or not) are read by
// libssh itself; PuTTY .ppk files (versions 2 and 3) and Ed25519 keys in PKCS#8 are read here and rebuilt as
// an unencrypted OpenSSH key in memory, which libssh then reads like any other.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <libssh/libssh.h>

namespace qj {

struct SshKeyFree {
  void operator()(ssh_key key) const { ssh_key_free(key); }
};
using SshKey = std::unique_ptr<std::remove_pointer_t<ssh_key>, SshKeyFree>;

// Decodes a private key text (already trimmed) with an optional passphrase (empty: none). The error is the
// decoder's own reason, for the "Özel anahtar okunamadı ({})" message.
std::expected<SshKey, std::string> decode_private_key(std::string_view text, std::string_view passphrase);

// Reads a PuTTY .ppk (v2 or v3; RSA, ECDSA or Ed25519) and returns the same key as an unencrypted
// "-----BEGIN OPENSSH PRIVATE KEY-----" text. The MAC is checked, so a wrong passphrase is reported as such.
std::expected<std::string, std::string> ppk_to_openssh(std::string_view text, std::string_view passphrase);

// True when the text looks like a PuTTY key file.
bool is_ppk(std::string_view text);

}  // namespace qj
