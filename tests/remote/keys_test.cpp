// Private keys of every accepted format, made at test time with ssh-keygen and puttygen: each must decode
// to the same public key that the tool reports, and the faults must give the decoder's reasons.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "remote/itest_support.hpp"
#include "remote/keys.hpp"
#include "remote/ssh.hpp"

namespace qj {
namespace {

namespace fs = std::filesystem;

using qj::testing::read_file;
using qj::testing::run_tool;

bool have(const char* tool) { return !run_tool(std::string("command -v ") + tool).empty(); }

struct KeyFiles : ::testing::Test {
  static inline fs::path dir;
  static void SetUpTestSuite() {
    dir = fs::temp_directory_path() / ("qj-keys-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "pass") << "gizli söz";
  }
  static void TearDownTestSuite() { fs::remove_all(dir); }
  void SetUp() override {
    if (!have("ssh-keygen") || !have("puttygen")) GTEST_SKIP() << "ssh-keygen or puttygen missing";
  }
  // Makes an OpenSSH-format key; returns its "SHA256:..." fingerprint.
  static std::string make(const std::string& name, const std::string& type, const std::string& extra,
                          const std::string& pass) {
    fs::path f = dir / name;
    run_tool("ssh-keygen -q -t " + type + " " + extra + " -N '" + pass + "' -C test -f " + f.string());
    std::string line = run_tool("ssh-keygen -l -E sha256 -f " + f.string() + ".pub");
    auto at = line.find("SHA256:");
    return at == std::string::npos ? "" : line.substr(at, line.find(' ', at) - at);
  }
  // Makes an Ed25519 key with OpenSSL in PKCS#8 PEM, unencrypted (`name`) and encrypted with `pass`
  // (`name` + "e"); returns the fingerprint ssh-keygen gives its public key, which is built here from the
  // raw 32 bytes OpenSSL reports (ssh-keygen cannot read the PEM itself).
  static std::string make_pkcs8_ed25519(const std::string& name, const std::string& pass) {
    const std::string f = (dir / name).string();
    run_tool("openssl genpkey -algorithm ed25519 -out " + f);
    run_tool("openssl pkcs8 -topk8 -v2 aes-256-cbc -in " + f + " -out " + f + "e -passout 'pass:" + pass + "'");
    run_tool("{ printf 'ssh-ed25519 '; { printf '\\0\\0\\0\\013ssh-ed25519\\0\\0\\0\\040'; openssl pkey -in " + f +
             " -pubout -outform DER | tail -c 32; } | base64 -w0; echo; } >" + f + ".pub");
    std::string line = run_tool("ssh-keygen -l -E sha256 -f " + f + ".pub");
    auto at = line.find("SHA256:");
    return at == std::string::npos ? "" : line.substr(at, line.find(' ', at) - at);
  }
  // Converts an unencrypted OpenSSH key to .ppk of the given version, encrypted with the pass file or not.
  static void to_ppk(const std::string& from, const std::string& to, int version, bool encrypt) {
    std::string pass = encrypt ? (dir / "pass").string() : "/dev/null";
    run_tool("puttygen " + (dir / from).string() + " -O private -o " + (dir / to).string() +
        " --ppk-param version=" + std::to_string(version) + " --new-passphrase " + pass);
  }
};

TEST_F(KeyFiles, EveryFormatDecodesToTheSameKey) {
  struct Made {
    std::string name, type, extra;
  };
  std::vector<Made> bases = {{"ed", "ed25519", ""}, {"rsa", "rsa", "-b 2048"}, {"ec", "ecdsa", "-b 256"}};
  const std::string pass = "gizli söz";
  for (const auto& b : bases) {
    std::string fp = make(b.name, b.type, b.extra, "");
    ASSERT_FALSE(fp.empty()) << b.name;
    struct Variant {
      std::string file, pass;
    };
    std::vector<Variant> variants = {{b.name, ""}};
    make(b.name + "_enc", b.type, b.extra, pass);  // another key, checked below by its own fingerprint
    for (int v : {2, 3}) {
      to_ppk(b.name, b.name + ".v" + std::to_string(v) + ".ppk", v, false);
      to_ppk(b.name, b.name + ".v" + std::to_string(v) + "e.ppk", v, true);
      variants.push_back({b.name + ".v" + std::to_string(v) + ".ppk", ""});
      variants.push_back({b.name + ".v" + std::to_string(v) + "e.ppk", pass});
    }
    if (b.type != "ed25519") {
      // PEM: PKCS#1 / SEC1 and PKCS#8, plain and encrypted; the same key rewritten by ssh-keygen -p.
      for (std::string fmt : {"PEM", "PKCS8"}) {
        for (bool enc : {false, true}) {
          std::string name = b.name + "." + fmt + (enc ? "e" : "");
          fs::copy_file(dir / b.name, dir / name, fs::copy_options::overwrite_existing);
          run_tool("ssh-keygen -q -p -m " + fmt + " -P '' -N '" + (enc ? pass : "") + "' -f " + (dir / name).string());
          variants.push_back({name, enc ? pass : ""});
        }
      }
    }
    for (const auto& v : variants) {
      std::string text = read_file(dir / v.file);
      ASSERT_FALSE(text.empty()) << v.file;
      auto key = decode_private_key(text, v.pass);
      ASSERT_TRUE(key) << v.file << ": " << key.error();
      EXPECT_EQ(host_key_fingerprint(key->get()), fp) << v.file;
    }
    std::string enc_fp = run_tool("ssh-keygen -l -E sha256 -f " + (dir / (b.name + "_enc.pub")).string());
    auto key = decode_private_key(read_file(dir / (b.name + "_enc")), pass);
    ASSERT_TRUE(key) << key.error();
    EXPECT_NE(enc_fp.find(host_key_fingerprint(key->get())), std::string::npos);
  }
}

// OpenSSL's own Ed25519 key file: libssh alone would read it and then fail to sign with it at login.
TEST_F(KeyFiles, Ed25519InPkcs8) {
  if (!have("openssl")) GTEST_SKIP() << "openssl missing";
  const std::string fp = make_pkcs8_ed25519("p8_ed", "gizli söz");
  ASSERT_FALSE(fp.empty());
  struct Case {
    std::string file, pass;
  };
  for (const Case& c : std::vector<Case>{{"p8_ed", ""}, {"p8_ede", "gizli söz"}}) {
    const std::string text = read_file(dir / c.file);
    ASSERT_NE(text.find(c.pass.empty() ? "BEGIN PRIVATE KEY" : "BEGIN ENCRYPTED PRIVATE KEY"), std::string::npos);
    auto key = decode_private_key(text, c.pass);
    ASSERT_TRUE(key) << c.file << ": " << key.error();
    EXPECT_EQ(ssh_key_type(key->get()), SSH_KEYTYPE_ED25519) << c.file;
    EXPECT_EQ(host_key_fingerprint(key->get()), fp) << c.file;
  }
}

TEST_F(KeyFiles, FaultsGiveReasons) {
  make("f_ed", "ed25519", "", "");
  make("f_ed_enc", "ed25519", "", "doğru");
  make("f_rsa", "rsa", "-b 2048", "");
  to_ppk("f_ed", "f_ed.v3e.ppk", 3, true);
  to_ppk("f_rsa", "f_rsa.v2e.ppk", 2, true);
  to_ppk("f_ed", "f_ed.v3.ppk", 3, false);
  fs::copy_file(dir / "f_rsa", dir / "f_rsa.pem8e", fs::copy_options::overwrite_existing);
  run_tool("ssh-keygen -q -p -m PKCS8 -P '' -N doğru -f " + (dir / "f_rsa.pem8e").string());

  make_pkcs8_ed25519("f_p8_ed", "doğru");

  std::string tampered = read_file(dir / "f_ed.v3.ppk");
  auto mac = tampered.find("Private-MAC: ");
  tampered[mac + 13] = tampered[mac + 13] == '0' ? '1' : '0';

  struct Case {
    std::string name, text, pass, reason;
  };
  std::vector<Case> cases = {
      {"openssh no pass", read_file(dir / "f_ed_enc"), "", "anahtar şifreli, parola gerekli"},
      {"openssh wrong pass", read_file(dir / "f_ed_enc"), "yanlış", "parola yanlış ya da anahtar bozuk"},
      {"pkcs8 no pass", read_file(dir / "f_rsa.pem8e"), "", "anahtar şifreli, parola gerekli"},
      {"pkcs8 ed25519 no pass", read_file(dir / "f_p8_ede"), "", "anahtar şifreli, parola gerekli"},
      {"pkcs8 ed25519 wrong pass", read_file(dir / "f_p8_ede"), "yanlış", "parola yanlış ya da anahtar bozuk"},
      {"ppk v3 no pass", read_file(dir / "f_ed.v3e.ppk"), "", "anahtar şifreli, parola gerekli"},
      {"ppk v3 wrong pass", read_file(dir / "f_ed.v3e.ppk"), "x", "parola yanlış ya da dosya bozuk"},
      {"ppk v2 wrong pass", read_file(dir / "f_rsa.v2e.ppk"), "x", "parola yanlış ya da dosya bozuk"},
      {"ppk bad mac", tampered, "", "PuTTY anahtar dosyası bozuk (MAC tutmuyor)"},
      {"ppk v1", "PuTTY-User-Key-File-1: ssh-rsa\n", "", "desteklenmeyen PuTTY anahtar sürümü"},
      {"ppk cut", "PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\n", "", "PuTTY anahtar dosyası bozuk"},
      {"not a key", "merhaba", "", "tanınmayan anahtar biçimi"},
      {"broken pem", "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----", "",
       "anahtar çözümlenemedi"},
  };
  for (const auto& c : cases) {
    auto key = decode_private_key(c.text, c.pass);
    ASSERT_FALSE(key) << c.name;
    EXPECT_EQ(key.error(), c.reason) << c.name;
  }
  EXPECT_EQ(wrap_key_error("x"),
            "Özel anahtar okunamadı (x). OpenSSH, PEM veya PuTTY (.ppk) biçiminde olmalı; şifreliyse parolasını girin.");
}

// An encrypted key without its passphrase fails at once, whatever the process is connected to. Standard
// input holds the right passphrase here: a decoder that fell back to asking for one would read it, succeed,
// and leave the read position moved.
TEST_F(KeyFiles, MissingPassphraseIsNeverAskedFor) {
  make("s_rsa", "rsa", "-b 2048", "");
  make("s_ec", "ecdsa", "-b 256", "");
  std::vector<std::string> files;
  for (const std::string base : {"s_rsa", "s_ec"}) {
    for (const std::string fmt : {"PEM", "PKCS8"}) {
      const std::string name = base + "." + fmt;
      fs::copy_file(dir / base, dir / name, fs::copy_options::overwrite_existing);
      run_tool("ssh-keygen -q -p -m " + fmt + " -P '' -N doğru -f " + (dir / name).string());
      files.push_back(name);
    }
  }
  make("s_ed_enc", "ed25519", "", "doğru");
  files.push_back("s_ed_enc");
  make_pkcs8_ed25519("s_p8_ed", "doğru");
  files.push_back("s_p8_ede");

  const fs::path answer = dir / "stdin";
  std::ofstream(answer) << "doğru\ndoğru\ndoğru\n";
  const int saved = ::dup(0);
  ASSERT_GE(saved, 0);
  const int in = ::open(answer.c_str(), O_RDONLY);
  ASSERT_GE(in, 0);
  ::dup2(in, 0);
  ::close(in);
  for (const std::string& f : files) {
    auto key = decode_private_key(read_file(dir / f), "");
    ASSERT_FALSE(key) << f;
    EXPECT_EQ(key.error(), "anahtar şifreli, parola gerekli") << f;
    EXPECT_EQ(::lseek(0, 0, SEEK_CUR), 0) << f << ": standard input was read";
    auto with_pass = decode_private_key(read_file(dir / f), "doğru");
    EXPECT_TRUE(with_pass) << f;
  }
  ::dup2(saved, 0);
  ::close(saved);
}

TEST(ConnectionHost, Table) {
  struct Case {
    std::string in, out;
  };
  for (const auto& c : std::vector<Case>{{"  [2001:db8::7] ", "2001:db8::7"},
                                         {"[[srv]]", "srv"},
                                         {"\t2001:db8::1\n", "2001:db8::1"},
                                         {"host.example", "host.example"},
                                         {"[a", "a"},
                                         {" ", ""}}) {
    EXPECT_EQ(connection_host(c.in), c.out) << c.in;
  }
}

TEST(HostKey, CheckAndWarning) {
  HostKeyCheck first{"", ""};
  EXPECT_TRUE(check_host_key(first, "SHA256:abc"));
  EXPECT_EQ(first.seen, "SHA256:abc");
  HostKeyCheck pinned{"SHA256:abc", ""};
  EXPECT_TRUE(check_host_key(pinned, "SHA256:abc"));
  EXPECT_FALSE(check_host_key(pinned, "SHA256:ABC"));
  HostKeyCheck spaced{"SHA256:abc ", ""};
  EXPECT_FALSE(check_host_key(spaced, "SHA256:abc"));
  EXPECT_EQ(host_key_warning("A", "B"),
            "GÜVENLİK UYARISI: Sunucunun kimlik anahtarı değişmiş.\nKayıtlı: A\nŞimdiki: B\nSunucuyu yeniden kurduysanız "
            "sunucu ayarlarından \"Kayıtlı anahtarı sıfırla\"yı kullanın; aksi halde bağlantıya güvenmeyin.");
}

TEST(SshErrorText, Table) {
  EXPECT_EQ(ssh_error_text({SshError::Kind::UnknownServerKey, "x"}), "Sunucu anahtarı kayıtlı anahtarla uyuşmuyor");
  EXPECT_EQ(ssh_error_text({SshError::Kind::Timeout, "x"}), "Bağlantı zaman aşımına uğradı");
  EXPECT_EQ(ssh_error_text({SshError::Kind::Io, "Connection refused"}), "Ağ hatası: Connection refused");
  EXPECT_EQ(ssh_error_text({SshError::Kind::Other, "Socket error"}), "Socket error");
  EXPECT_EQ(wrap_ssh_error({SshError::Kind::Io, "y"}), "Ağ hatası: y");
}

}  // namespace
}  // namespace qj
