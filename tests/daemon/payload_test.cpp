// The shipped executables: static, of the right machine, and working (aarch64 under user-mode qemu).
#include "daemon/harness.hpp"

#include <elf.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

using namespace qj::testing;

namespace {

// One shipped executable under test: its display name, file path, the ELF machine its header must
// declare, and the command words placed before the path so a foreign build runs under an emulator.
struct Build {
    const char* name;
    std::string path;
    uint16_t machine;
    // Empty for x86_64, which starts directly; for aarch64 it holds the configured qemu path, if
    // any.
    std::vector<std::string> prefix;
};

std::vector<Build> builds() {
    std::vector<Build> out;
    // A build whose configured path is empty is left out, so the list holds zero, one or two
    // entries.
    if (std::strlen(QJD_STATIC_X86_64)) out.push_back({"x86_64", QJD_STATIC_X86_64, EM_X86_64, {}});
    if (std::strlen(QJD_STATIC_AARCH64)) {
        std::vector<std::string> prefix;
        if (std::strlen(QJD_QEMU)) prefix.push_back(QJD_QEMU);
        out.push_back({"aarch64", QJD_STATIC_AARCH64, EM_AARCH64, prefix});
    }
    return out;
}

// An aarch64 build with no emulator prefix cannot be started on this host, so the run tests fail
// or skip it.
bool runnable(const Build& b) { return b.machine == EM_X86_64 || !b.prefix.empty(); }

// Builds the argv as prefix, executable, then arguments, e.g. {qemu, path, "-v"} for aarch64.
std::vector<std::string> cmd(const Build& b, std::vector<std::string> args) {
    std::vector<std::string> v = b.prefix;
    v.push_back(b.path);
    v.insert(v.end(), args.begin(), args.end());
    return v;
}

}  // namespace

TEST(DaemonPayload, BuildsAreStaticExecutablesOfTheirMachine) {
    auto all = builds();
    ASSERT_FALSE(all.empty());
    for (const auto& b : all) {
        SCOPED_TRACE(b.name);
        auto bytes = read_text(b.path);
        // The whole header must be present before it is copied out; memcpy avoids unaligned reads
        // from the string buffer.
        ASSERT_GT(bytes.size(), sizeof(Elf64_Ehdr));
        Elf64_Ehdr eh;
        std::memcpy(&eh, bytes.data(), sizeof eh);
        EXPECT_EQ(std::memcmp(eh.e_ident, ELFMAG, SELFMAG), 0);
        EXPECT_EQ(eh.e_ident[EI_CLASS], ELFCLASS64);
        EXPECT_EQ(eh.e_machine, b.machine);
        bool interp = false;
        // Walks the program headers from e_phoff in steps of e_phentsize; any PT_INTERP entry
        // means the kernel would hand the file to a dynamic loader.
        for (int i = 0; i < eh.e_phnum; ++i) {
            Elf64_Phdr ph;
            std::memcpy(&ph, bytes.data() + eh.e_phoff + size_t(i) * eh.e_phentsize, sizeof ph);
            interp = interp || ph.p_type == PT_INTERP;
        }
        EXPECT_FALSE(interp) << "needs a dynamic loader";
        EXPECT_LT(bytes.size(), 4u * 1024 * 1024);
        // build paths of this machine must not end up in the shipped bytes
        EXPECT_EQ(bytes.find("/tmp/"), std::string::npos);
    }
}

TEST(DaemonPayload, BuildsRunAndProxy) {
    for (const auto& b : builds()) {
        SCOPED_TRACE(b.name);
        if (!runnable(b)) {
            ADD_FAILURE() << "qemu-aarch64-static is missing; tools/setup.sh installs qemu-user-static";
            continue;
        }
        auto v = run(cmd(b, {"-v"}), 20000);
        EXPECT_EQ(v.code, 0) << v.err;
        EXPECT_EQ(v.out, std::string("3proxy ") + QJD_VERSION + "\n");

        TempDir dir;
        std::string bad = dir.file("bad.cfg");
        write_text(bad, "auth strong\nusers u:CL:p\nproxy -p1 -x\n");
        auto e = run(cmd(b, {bad}), 20000);
        EXPECT_EQ(e.code, 1);
        EXPECT_EQ(e.err, bad + ":3: unsupported option: -x\n");

        Origin origin("127.0.2.1");
        FakeDns dns;
        dns.add("origin.test", "127.0.2.1");
        Daemon d(b.path, b.prefix);
        std::vector<uint16_t> ports;
        // The config binds HTTP to p[0] and SOCKS to p[1], each with its own outgoing address,
        // which the origin echoes back to show which listener relayed.
        ASSERT_TRUE(start_on_free_ports(d, dir.file("3proxy.cfg"), 2, [&](const std::vector<uint16_t>& p) {
            return dns.nserver() + "log " + dir.file("3proxy.log") + "\nauth strong\nusers u:CL:p\ndeny * * 127.0.0.1\nallow u\n" +
                   "proxy -p" + std::to_string(p[0]) + " -i127.0.0.1 -e127.0.0.2\n" + "socks -p" + std::to_string(p[1]) +
                   " -i127.0.0.1 -e127.0.0.3\n";
        }, ports)) << d.err();
        uint16_t http = ports[0], socks = ports[1];
        std::string url = "http://origin.test:" + std::to_string(origin.port()) + "/";
        EXPECT_EQ(curl("http://u:p@127.0.0.1:" + std::to_string(http), url).out, "127.0.0.2");
        // Sends the same request through a CONNECT tunnel.
        EXPECT_EQ(curl("http://u:p@127.0.0.1:" + std::to_string(http), url, {"-p"}).out, "127.0.0.2");
        EXPECT_EQ(curl("socks5h://u:p@127.0.0.1:" + std::to_string(socks), url).out, "127.0.0.3");
        EXPECT_EQ(curl_code("http://u:x@127.0.0.1:" + std::to_string(http), url), "407");
        EXPECT_EQ(curl_code("http://u:p@127.0.0.1:" + std::to_string(http), "http://localhost:1/"), "403");
        // After SIGUSR1 and a 300 ms pause, SOCKS must still relay.
        d.signal(SIGUSR1);
        usleep(300000);
        EXPECT_EQ(curl("socks5h://u:p@127.0.0.1:" + std::to_string(socks), url).out, "127.0.0.3");
        EXPECT_EQ(d.stop(), 0);
    }
}

TEST(DaemonPayload, StaticBuildAnswersALibraryCheck) {
    // The upload may ask the loader for missing libraries; a static build answers without starting.
    for (const auto& b : builds()) {
        if (!runnable(b)) continue;
        // env sets LD_TRACE_LOADED_OBJECTS, so a dynamic loader would only list libraries; the
        // static build must exit 0 with no "not found" output and no "error" or "Error" on stderr.
        std::vector<std::string> argv = {"/usr/bin/env", "LD_TRACE_LOADED_OBJECTS=1"};
        auto c = cmd(b, {});
        argv.insert(argv.end(), c.begin(), c.end());
        auto r = run(argv, 20000);
        EXPECT_EQ(r.code, 0) << b.name;
        EXPECT_EQ(r.out.find("not found"), std::string::npos);
        EXPECT_EQ(r.err.find("rror"), std::string::npos) << r.err;
    }
}
