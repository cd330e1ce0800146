// Benchmarks of the proxy daemon on loopback (driven by bench/daemon/run.sh). Our daemon runs with the
// configuration the installer scripts write (one user and its own deny/allow rules per proxy) and is
// measured side by side, in the same run, with Debian's microsocks (SOCKS5) and tinyproxy (HTTP).
//
//   bench_tool services DAEMON COUNT WORKDIR [ROUNDS]
//       time until COUNT services listen, memory per service over all processes (also while reloads
//       run), reload times; medians over ROUNDS rounds (default 1);
//       the memory of one microsocks and one tinyproxy instance (one service each) for comparison
//   bench_tool relay DAEMON SERVICES TUNNELS ROUNDS WORKDIR
//       per proxy: memory per open tunnel, relay throughput through 1 and through TUNNELS busy tunnels
//       against a direct transfer measured next to it, proxy CPU seconds per GiB, connections per second;
//       medians over ROUNDS rounds; beside the proxies, the floor relay below
//   bench_tool floor IP PORT
//       the floor relay: the least a SOCKS5 relay can do on this kernel, as one row of the relay table
//
// The sink discards what it receives without copying it (recv with MSG_TRUNC) on several threads, so
// that it is faster than any proxy path. Every port used is below the kernel's ephemeral range (32768)
// on 127.x.y.z addresses, every loop is bounded in count and time, and nothing leaves the machine.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string read_text(const std::string& path) {
    std::ifstream f(path);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// What this run started (sink, proxies), stopped again when it gives up.
std::vector<pid_t> g_started;

void lower_session();

[[noreturn]] void die(const std::string& msg) {
    std::fprintf(stderr, "bench: %s\n", msg.c_str());
    for (pid_t p : g_started) kill(p, SIGKILL);
    lower_session();
    std::exit(1);
}

// Where the relay benchmark runs its parts: the proxy on one set of CPUs, the load (clients and sink) on
// the others, so that the proxy gets the cores it is meant to have and the load cannot starve it of them,
// nor it the load. Set by relay_bench(); empty sets pin nothing.
cpu_set_t g_proxy_cpus, g_load_cpus;
bool g_pinned = false;
int g_nice = 0;
bool g_raised = false;
int g_session_nice = 0;

// "0-3,6" -> a CPU set; false when the text does not parse.
bool parse_cpus(const std::string& text, cpu_set_t& set) {
    CPU_ZERO(&set);
    std::istringstream ss(text);
    std::string part;
    while (std::getline(ss, part, ',')) {
        int a = -1, b = -1;
        if (std::sscanf(part.c_str(), "%d-%d", &a, &b) == 2) {
        } else if (std::sscanf(part.c_str(), "%d", &a) == 1) {
            b = a;
        } else {
            return false;
        }
        if (a < 0 || b < a || b >= CPU_SETSIZE) return false;
        for (int c = a; c <= b; ++c) CPU_SET(c, &set);
    }
    return CPU_COUNT(&set) > 0;
}

std::string cpus_text(const cpu_set_t& set) {
    std::string out;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (!CPU_ISSET(c, &set)) continue;
        int e = c;
        while (e + 1 < CPU_SETSIZE && CPU_ISSET(e + 1, &set)) ++e;
        out += (out.empty() ? "" : ",") + std::to_string(c) + (e > c ? "-" + std::to_string(e) : "");
        c = e;
    }
    return out;
}

// The kernel shares the CPUs out among sessions first ("autogroups") and only then among the threads of
// one session, so that niceness alone does not lift a session above others. Gives the session of `pid`
// the benchmark's niceness; false where the kernel has no such groups or refuses.
bool raise_session(pid_t pid, int nice) {
    std::ofstream f("/proc/" + std::to_string(pid) + "/autogroup");
    if (!f) return false;
    f << nice << "\n";
    f.flush();
    return bool(f);
}

// In a child before exec: the proxy's CPUs.
void pin_proxy() {
    if (g_pinned) sched_setaffinity(0, sizeof g_proxy_cpus, &g_proxy_cpus);
}

sockaddr_in addr4(const std::string& ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    return a;
}

int connect_to(const std::string& ip, uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto a = addr4(ip, port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool send_all(int fd, const char* p, size_t n) {
    while (n) {
        ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
        if (k <= 0) return false;
        p += k;
        n -= size_t(k);
    }
    return true;
}

bool send_str(int fd, const std::string& s) { return send_all(fd, s.data(), s.size()); }

bool recv_exact(int fd, char* p, size_t n) {
    while (n) {
        ssize_t k = recv(fd, p, n, 0);
        if (k <= 0) return false;
        p += k;
        n -= size_t(k);
    }
    return true;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// PSS (memory of a process with shared pages divided among their users) in KiB.
long pss_kib(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("Pss:", 0) == 0) return std::atol(line.c_str() + 4);
    return 0;
}

// CPU seconds (user + system) in a /proc stat file of a process or a thread; none when it cannot be read.
std::optional<double> stat_cpu_s(const std::string& path) {
    auto stat = read_text(path);
    auto p = stat.rfind(')');
    if (p == std::string::npos) return std::nullopt;
    std::istringstream ss(stat.substr(p + 2));
    std::string field;
    unsigned long ut = 0, st = 0;
    for (int i = 3; i <= 15 && ss >> field; ++i) {
        if (i == 14) ut = std::stoul(field);
        if (i == 15) st = std::stoul(field);
    }
    return double(ut + st) / double(sysconf(_SC_CLK_TCK));
}

// CPU seconds (user + system, all threads) of a process.
double cpu_s(pid_t pid) { return stat_cpu_s("/proc/" + std::to_string(pid) + "/stat").value_or(0); }

// A proxy's processes: the first and its children.
std::vector<pid_t> proc_tree(pid_t master) {
    std::vector<pid_t> out{master};
    DIR* d = opendir("/proc");
    while (auto* e = readdir(d)) {
        pid_t pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        auto stat = read_text("/proc/" + std::to_string(pid) + "/stat");
        auto p = stat.rfind(')');
        if (p == std::string::npos) continue;
        char state;
        int ppid;
        if (std::sscanf(stat.c_str() + p + 2, "%c %d", &state, &ppid) == 2 && ppid == master) out.push_back(pid);
    }
    closedir(d);
    return out;
}

long total_pss(pid_t master) {
    long sum = 0;
    for (pid_t p : proc_tree(master)) sum += pss_kib(p);
    return sum;
}

double total_cpu(pid_t master) {
    double sum = 0;
    for (pid_t p : proc_tree(master)) sum += cpu_s(p);
    return sum;
}

// The machine's load, printed with the figures: others may share it.
std::string load_text() {
    auto t = read_text("/proc/loadavg");
    std::istringstream ss(t);
    std::string a, b, c;
    ss >> a >> b >> c;
    return "load " + a + " " + b + " " + c + " on " + std::to_string(std::thread::hardware_concurrency()) + " CPUs";
}

int count_in(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
}

bool wait_listening(const std::string& ip, uint16_t port, double limit_s) {
    double t0 = now_s();
    while (now_s() - t0 < limit_s) {
        int fd = connect_to(ip, port);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        usleep(10000);
    }
    return false;
}

// ---------------------------------------------------------------------------------------------------------
// Configurations

// The text qj_write_config in payload/scripts/ipv6.sh writes for a set with a user per proxy and the log
// on, line for line: its head, a "users" line per 200 proxies (names "u" and 7 characters, passwords of
// 12), then per proxy "flush", the deny of the server's own networks (qj_locals), an allow of that proxy's
// user and the service with its own exit address. Two differences that loopback forces: the proxy's own
// exit is an IPv4 address on 127.<exit_net>/16 in place of the entry address and an IPv6 exit (loopback
// has no global IPv6 prefix to draw 60,000 exits from), and 60,000 services spread over three entry
// addresses (one address has fewer free ports). The relay benchmark leaves its sink's network out of the
// deny list.
struct ScriptsConfig {
    int count = 0;
    bool socks = true;
    // one address with ports from `base`, or (empty) 20,000 ports per address from 127.1.<spread>.1 on
    std::string listen;
    uint16_t base = 10000;
    int spread = 0;
    int exit_net = 2;  // exits on 127.<exit_net>.x.y
    bool deny_loopback = true;  // false: 127.0.0.0/16 only, so that the relay's sink stays reachable

    std::string ip_of(int i) const {
        return listen.empty() ? "127.1." + std::to_string(spread) + "." + std::to_string(1 + i / 20000) : listen;
    }
    uint16_t port_of(int i) const { return uint16_t(listen.empty() ? 10000 + i % 20000 : base + i); }
    static std::string user(int i) { return "u" + std::to_string(1000000 + i); }
    static std::string pass(int i) {
        return "P" + std::to_string(10000000 + 7919 * (i + 1) % 9000000) + "xQz";
    }

    // `head`: "daemon\npidfile FILE\n", then `log`: the log file or empty
    void write(const std::string& path, const std::string& head, const std::string& log = "") const {
        std::ofstream f(path);
        f << "# Generated by the NERKO installer; rewritten on every change.\n"
          << head << "nscache 65536\nmaxconn 2000\ntimeouts 1 5 30 60 180 1800 15 60\n";
        if (!log.empty())
            f << "log " << log << "\nlogformat \"L%Y-%m-%d %H:%M:%S %N:%p %U %C:%c %R:%r %O %I %T\"\n";
        f << "auth strong\n";
        std::string line;
        for (int i = 0; i < count; ++i) {
            line += " " + user(i) + ":CL:" + pass(i);
            if ((i + 1) % 200 == 0 || i + 1 == count) {
                f << "users" << line << "\n";
                line.clear();
            }
        }
        for (int i = 0; i < count; ++i) {
            f << "flush\ndeny * * " << (deny_loopback ? "127.0.0.0/8" : "127.0.0.0/16")
              << ",0.0.0.0/8,169.254.0.0/16,::1/128,::/128,fe80::/10,10.255.0.1/32,2001:db8:5:7::/64\nallow "
              << user(i) << "\n"
              << (socks ? "socks" : "proxy") << " -64 -p" << port_of(i) << " -i" << ip_of(i) << " -e127." << exit_net << "." << (i / 250) % 250 << "." << 1 + i % 250 << "\n";
        }
    }
};

// Starts our daemon with "daemon" in its configuration; returns the master's pid and the time until the
// starter returned, which is when every service listens.
pid_t start_daemon(const std::string& exe, const std::string& cfg, const std::string& pidfile, double& seconds,
                   bool may_fail = false) {
    double t0 = now_s();
    pid_t pid = fork();
    if (pid == 0) {
        pin_proxy();
        // The sink listens on loopback, which the daemon refuses as a target unless told otherwise.
        execl(exe.c_str(), exe.c_str(), "--allow-target", "127.0.0.0/8", cfg.c_str(), nullptr);
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    seconds = now_s() - t0;
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        if (may_fail) return -1;
        die("the daemon did not start");
    }
    pid_t master = pid_t(std::atoi(read_text(pidfile).c_str()));
    if (master > 0) g_started.push_back(master);
    // a daemon starts a session of its own
    if (master > 0 && g_raised) raise_session(master, g_nice);
    return master;
}

void stop_pid(pid_t pid, bool child) {
    kill(pid, SIGTERM);
    for (int i = 0; i < 250 && kill(pid, 0) == 0; ++i) {
        if (child && waitpid(pid, nullptr, WNOHANG) == pid) return;
        usleep(20000);
    }
    kill(pid, SIGKILL);
    if (child) waitpid(pid, nullptr, 0);
}

pid_t spawn(const std::vector<std::string>& argv, const std::string& log) {
    pid_t pid = fork();
    if (pid == 0) {
        pin_proxy();
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        std::vector<char*> a;
        for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        execvp(a[0], a.data());
        _exit(127);
    }
    g_started.push_back(pid);
    return pid;
}

// ---------------------------------------------------------------------------------------------------------
// The other proxies, one service each

struct Proxy {
    std::string name;
    bool socks = true;
    pid_t pid = -1;
    bool ours = false;
    bool fast = false;  // carries as many bytes as ours (the others are far slower and carry an eighth)
    // service i: address, port and credentials
    std::function<std::string(int)> ip_of;
    std::function<uint16_t(int)> port;
    std::function<std::string(int)> user, pass;
    int services = 1;
};

// A proxy of one service on `ip`:`port` with the benchmark's login; the caller starts it.
Proxy single_service(const std::string& name, const std::string& ip, uint16_t port) {
    Proxy p;
    p.name = name;
    p.ip_of = [ip](int) { return ip; };
    p.port = [port](int) { return port; };
    p.user = [](int) { return std::string("benchuser"); };
    p.pass = [](int) { return std::string("benchpass"); };
    return p;
}

Proxy start_microsocks(const std::string& dir, const std::string& ip, uint16_t port) {
    Proxy p = single_service("microsocks", ip, port);
    p.pid = spawn({"microsocks", "-i", ip, "-p", std::to_string(port), "-u", "benchuser", "-P", "benchpass"},
                  dir + "/microsocks.log");
    if (!wait_listening(ip, port, 10)) die("microsocks did not start (is the package installed?)");
    return p;
}

Proxy start_tinyproxy(const std::string& dir, const std::string& ip, uint16_t port, int maxclients) {
    Proxy p = single_service("tinyproxy", ip, port);
    p.socks = false;
    std::string cfg = dir + "/tinyproxy.conf";
    {
        std::ofstream f(cfg);
        f << "Port " << port << "\nListen " << ip << "\nTimeout 600\nMaxClients " << maxclients
          << "\nLogLevel Critical\nLogFile \"" << dir << "/tinyproxy.log\"\nPidFile \"" << dir
          << "/tinyproxy.pid\"\nBasicAuth benchuser benchpass\nDisableViaHeader Yes\n";
    }
    p.pid = spawn({"tinyproxy", "-d", "-c", cfg}, dir + "/tinyproxy.out");
    if (!wait_listening(ip, port, 10)) die("tinyproxy did not start (is the package installed?)");
    return p;
}

// ---------------------------------------------------------------------------------------------------------
// The floor relay: what the kernel allows a relay between two loopback sockets at best, so that the
// proxies' figures can be read against it and not only against a direct transfer, which crosses loopback
// once where a relayed byte crosses it twice. A SOCKS5 server that accepts the benchmark's login and
// CONNECT, then moves each direction on a thread of its own with blocking splice() through a pipe of the
// daemon's size: no event loop, no limits, no log, nothing but the two socket transfers.

constexpr int kFloorPipe = 1 << 20;

void floor_direction(int from, int to) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return;
    fcntl(p[1], F_SETPIPE_SZ, kFloorPipe);
    for (;;) {
        ssize_t n = splice(from, nullptr, p[1], nullptr, kFloorPipe, SPLICE_F_MOVE);
        if (n <= 0) break;
        while (n > 0) {
            ssize_t k = splice(p[0], nullptr, to, nullptr, size_t(n), SPLICE_F_MOVE);
            if (k <= 0) {
                n = -1;
                break;
            }
            n -= k;
        }
        if (n < 0) break;
    }
    shutdown(to, SHUT_WR);
    close(p[0]);
    close(p[1]);
}

void floor_tunnel(int client) {
    char b[512];
    // greeting, the login (any), CONNECT to an IPv4 address
    if (!recv_exact(client, b, 2) || !recv_exact(client, b + 2, uint8_t(b[1])) || !send_str(client, "\x05\x02") ||
        !recv_exact(client, b, 2) || !recv_exact(client, b + 2, uint8_t(b[1]) + 1) ||
        !recv_exact(client, b + 3 + uint8_t(b[1]), uint8_t(b[2 + uint8_t(b[1])])) ||
        !send_str(client, std::string("\x01\x00", 2)) || !recv_exact(client, b, 10) || b[3] != 1) {
        close(client);
        return;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    std::memcpy(&to.sin_addr, b + 4, 4);
    std::memcpy(&to.sin_port, b + 8, 2);
    int target = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(target, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(target);
        close(client);
        return;
    }
    const char ok[] = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    if (!send_all(client, ok, sizeof ok)) {
        close(target);
        close(client);
        return;
    }
    std::thread up(floor_direction, client, target);
    floor_direction(target, client);
    up.join();
    close(target);
    close(client);
}

int floor_relay(const std::string& ip, uint16_t port) {
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto a = addr4(ip, port);
    if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 4096) != 0) {
        std::perror("floor relay");
        return 1;
    }
    for (;;) {
        int c = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        // small stacks: a thousand tunnels are two thousand threads
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, 64 << 10);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_t t;
        auto* fd = new int(c);
        if (pthread_create(&t, &attr, [](void* v) -> void* {
                int cfd = *static_cast<int*>(v);
                delete static_cast<int*>(v);
                floor_tunnel(cfd);
                return nullptr;
            }, fd) != 0) {
            delete fd;
            close(c);
        }
        pthread_attr_destroy(&attr);
    }
}

Proxy start_floor(const std::string& dir, const std::string& ip, uint16_t port) {
    Proxy p = single_service("floor relay (splice)", ip, port);
    p.fast = true;
    p.pid = spawn({"/proc/self/exe", "floor", ip, std::to_string(port)}, dir + "/floor.log");
    if (!wait_listening(ip, port, 10)) die("the floor relay did not start");
    return p;
}

// ---------------------------------------------------------------------------------------------------------
// services

// Waits until the log holds `n` reload lines and returns the seconds taken (or -1), sampling the memory of all processes
// meanwhile; `peak` gets the highest sum seen (KiB).
double wait_reloaded_sampling(const std::string& log, int n, double t0, double limit_s, pid_t master, long& peak) {
    while (now_s() - t0 < limit_s) {
        peak = std::max(peak, total_pss(master));
        if (count_in(read_text(log), "reloaded") >= n) return now_s() - t0;
        usleep(10000);
    }
    return -1;
}

int services_bench(const std::string& exe, int count, int rounds, const std::string& dir) {
    std::string cfg = dir + "/services.cfg", log = dir + "/services.log", pidfile = dir + "/services.pid";
    ScriptsConfig sc;
    sc.count = count;
    sc.socks = true;
    std::string head = "daemon\npidfile " + pidfile + "\n";
    std::printf("services: %d in the scripts' configuration (a user and its own rules each), %d rounds; %s\n", count,
                rounds, load_text().c_str());
    std::vector<double> listen, reload1, reload2, per_svc, during, after;
    int procs = 0, sample_ok = 0, sample = 0;
    bool all_reloaded = true;
    for (int round = 0; round < rounds; ++round) {
        sc.exit_net = 2;
        sc.write(cfg, head, log);
        std::remove(log.c_str());
        double listen_s = 0;
        pid_t master = start_daemon(exe, cfg, pidfile, listen_s);
        usleep(300000);
        auto pids = proc_tree(master);
        procs = int(pids.size());
        long pss = total_pss(master);
        int reload_lines = procs > 1 ? procs - 1 : 1;
        // a sample of the services accepts
        for (int i = 0; i < count; i += std::max(1, count / 200)) {
            ++sample;
            int fd = connect_to(sc.ip_of(i), sc.port_of(i));
            if (fd >= 0) {
                ++sample_ok;
                close(fd);
            }
        }
        // a reload that gives every service a new exit address (what an address rotation does), with the
        // memory sampled while it runs; then one that changes nothing
        sc.exit_net = 3;
        sc.write(cfg, head, log);
        long peak = total_pss(master);
        double t0 = now_s();
        kill(master, SIGUSR1);
        double r1 = wait_reloaded_sampling(log, reload_lines, t0, 60, master, peak);
        t0 = now_s();
        kill(master, SIGUSR1);
        double r2 = wait_reloaded_sampling(log, 2 * reload_lines, t0, 60, master, peak);
        usleep(300000);
        long pss_after = total_pss(master);
        stop_pid(master, false);
        all_reloaded = all_reloaded && r1 >= 0 && r2 >= 0;
        std::printf("  round %d: listening after %.3f s, reloads %.3f s and %.3f s, %.0f / %.0f / %.0f bytes per "
                    "service started / during reloads / after; %s\n",
                    round + 1, listen_s, r1, r2, pss * 1024.0 / count, peak * 1024.0 / count,
                    pss_after * 1024.0 / count, load_text().c_str());
        listen.push_back(listen_s);
        reload1.push_back(r1);
        reload2.push_back(r2);
        per_svc.push_back(pss * 1024.0 / count);
        during.push_back(peak * 1024.0 / count);
        after.push_back(pss_after * 1024.0 / count);
        usleep(500000);
    }
    std::printf("  processes:               %d (%d workers)\n", procs, procs > 1 ? procs - 1 : 0);
    std::printf("  medians of %d rounds (%s now):\n", rounds, load_text().c_str());
    std::printf("  all listening after:     %.3f s\n", median(listen));
    std::printf("  memory (PSS, all procs): %.0f bytes per service\n", median(per_svc));
    std::printf("  reload, all exits new:   %.3f s\n", median(reload1));
    std::printf("  reload, nothing changed: %.3f s\n", median(reload2));
    std::printf("  memory during reloads:   %.0f bytes per service (the highest sample)\n", median(during));
    std::printf("  memory after reloads:    %.0f bytes per service\n", median(after));
    std::printf("  sample accepting:        %d of %d\n", sample_ok, sample);

    // One instance of each other proxy serves one port: its whole memory is its cost per service.
    auto ms = start_microsocks(dir, "127.9.0.3", 30701);
    auto tp = start_tinyproxy(dir, "127.9.0.4", 30702, 100);
    usleep(300000);
    std::printf("  microsocks, one service: %.0f bytes (PSS)\n", total_pss(ms.pid) * 1024.0);
    std::printf("  tinyproxy, one service:  %.0f bytes (PSS)\n", total_pss(tp.pid) * 1024.0);
    stop_pid(ms.pid, true);
    stop_pid(tp.pid, true);
    return sample_ok == sample && all_reloaded ? 0 : 1;
}

// ---------------------------------------------------------------------------------------------------------
// relay

const std::string kSinkIp = "127.9.0.1";
const uint16_t kSinkPort = 30500;
constexpr int kMaxSinkThreads = 16;

// What the sink has received, one counter per thread, in memory shared with the bench process.
struct alignas(64) SinkCounter {
    std::atomic<uint64_t> bytes{0};
};
SinkCounter* g_sink = nullptr;

uint64_t sink_bytes() {
    uint64_t sum = 0;
    for (int i = 0; i < kMaxSinkThreads; ++i) sum += g_sink[i].bytes.load(std::memory_order_relaxed);
    return sum;
}

// The sink, in its own process: one thread accepts and deals the connections out in turn to `threads`
// threads that discard what arrives without copying it (recv with MSG_TRUNC), so that every thread gets
// its share of the flows whatever the order in which they connect.
pid_t start_sink(int threads) {
    threads = std::clamp(threads, 1, kMaxSinkThreads);
    void* mem = mmap(nullptr, sizeof(SinkCounter) * kMaxSinkThreads, PROT_READ | PROT_WRITE,
                     MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) die("no shared memory for the sink's counters");
    g_sink = new (mem) SinkCounter[kMaxSinkThreads];
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto a = addr4(kSinkIp, kSinkPort);
    if (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lfd, 4096) != 0) die("sink cannot listen");
    pid_t pid = fork();
    if (pid != 0) {
        close(lfd);
        g_started.push_back(pid);
        return pid;
    }
    const double until = now_s() + 3600;
    std::vector<int> eps;
    for (int i = 0; i < threads; ++i) eps.push_back(epoll_create1(EPOLL_CLOEXEC));
    auto serve = [&](int index) {
        int ep = eps[size_t(index)];
        auto& counter = g_sink[index].bytes;
        epoll_event evs[256];
        while (now_s() < until) {
            int n = epoll_wait(ep, evs, 256, 1000);
            for (int i = 0; i < n; ++i) {
                int fd = evs[i].data.fd;
                for (int k = 0; k < 64; ++k) {
                    ssize_t r = recv(fd, nullptr, 1 << 22, MSG_TRUNC | MSG_DONTWAIT);
                    if (r > 0) {
                        counter.fetch_add(uint64_t(r), std::memory_order_relaxed);
                        continue;
                    }
                    if (r == 0 || errno != EAGAIN) {
                        epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
                        close(fd);
                    }
                    break;
                }
            }
        }
    };
    std::vector<std::thread> ts;
    for (int i = 0; i < threads; ++i) ts.emplace_back(serve, i);
    size_t next = 0;
    while (now_s() < until) {
        int c = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c < 0) {
            if (errno == EMFILE || errno == ENFILE) usleep(10000);
            continue;
        }
        epoll_event ce{};
        ce.events = EPOLLIN;
        ce.data.fd = c;
        epoll_ctl(eps[next++ % eps.size()], EPOLL_CTL_ADD, c, &ce);
    }
    _exit(0);
}

// Opens a tunnel to the sink through service `i` of the proxy (or straight to the sink without one).
int open_tunnel(const Proxy* p, int i) {
    if (!p) return connect_to(kSinkIp, kSinkPort);
    int fd = connect_to(p->ip_of(i), p->port(i));
    if (fd < 0) return -1;
    std::string user = p->user(i), pass = p->pass(i);
    if (p->socks) {
        char r[32];
        if (!send_str(fd, std::string("\x05\x01\x02", 3)) || !recv_exact(fd, r, 2) || r[1] != 2) return close(fd), -1;
        std::string a = "\x01" + std::string(1, char(user.size())) + user + std::string(1, char(pass.size())) + pass;
        if (!send_str(fd, a) || !recv_exact(fd, r, 2) || r[1] != 0) return close(fd), -1;
        char req[] = {5, 1, 0, 1, 127, 9, 0, 1, char(kSinkPort >> 8), char(kSinkPort & 0xff)};
        if (!send_all(fd, req, sizeof req) || !recv_exact(fd, r, 4) || r[1] != 0) return close(fd), -1;
        size_t rest = r[3] == 4 ? 18 : 6;
        if (!recv_exact(fd, r, rest)) return close(fd), -1;
        return fd;
    }
    static const char* b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string in = user + ":" + pass, enc;
    for (size_t k = 0; k < in.size(); k += 3) {
        uint32_t v = uint8_t(in[k]) << 16 | (k + 1 < in.size() ? uint8_t(in[k + 1]) << 8 : 0) |
                     (k + 2 < in.size() ? uint8_t(in[k + 2]) : 0);
        enc += b64[v >> 18 & 63];
        enc += b64[v >> 12 & 63];
        enc += k + 1 < in.size() ? b64[v >> 6 & 63] : '=';
        enc += k + 2 < in.size() ? b64[v & 63] : '=';
    }
    std::string target = kSinkIp + ":" + std::to_string(kSinkPort);
    if (!send_str(fd, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\nProxy-Authorization: Basic " + enc +
                          "\r\n\r\n"))
        return close(fd), -1;
    std::string head;
    char c;
    while (head.size() < 4096 && !head.ends_with("\r\n\r\n")) {
        if (recv(fd, &c, 1, 0) != 1) return close(fd), -1;
        head += c;
    }
    if (head.compare(0, 13, "HTTP/1.1 200 ") != 0 && head.compare(0, 13, "HTTP/1.0 200 ") != 0) return close(fd), -1;
    return fd;
}

std::vector<int> open_tunnels(const Proxy* p, int n) {
    std::vector<int> fds;
    fds.reserve(size_t(n));
    double t0 = now_s();
    for (int i = 0; i < n && now_s() - t0 < 120; ++i) {
        int fd = open_tunnel(p, p ? i % p->services : 0);
        if (fd < 0) {
            std::fprintf(stderr, "bench: %s: tunnel %d failed\n", p ? p->name.c_str() : "direct", i);
            break;
        }
        fds.push_back(fd);
    }
    return fds;
}

// CPU seconds (user + system) of every thread of the given processes, by thread id.
std::vector<std::pair<int, double>> thread_cpu(const std::vector<pid_t>& pids) {
    std::vector<std::pair<int, double>> out;
    for (pid_t pid : pids) {
        std::string dir = "/proc/" + std::to_string(pid) + "/task";
        DIR* d = opendir(dir.c_str());
        if (!d) continue;
        while (auto* e = readdir(d)) {
            int tid = std::atoi(e->d_name);
            if (tid <= 0) continue;
            if (auto cpu = stat_cpu_s(dir + "/" + e->d_name + "/stat")) out.emplace_back(tid, *cpu);
        }
        closedir(d);
    }
    return out;
}

// Busy and total time of every CPU from /proc/stat, in clock ticks.
std::vector<std::pair<double, double>> cpu_ticks() {
    std::vector<std::pair<double, double>> out;
    std::istringstream ss(read_text("/proc/stat"));
    std::string line;
    while (std::getline(ss, line)) {
        int cpu = -1;
        unsigned long long v[10] = {};
        if (std::sscanf(line.c_str(), "cpu%d %llu %llu %llu %llu %llu %llu %llu %llu", &cpu, &v[0], &v[1], &v[2], &v[3],
                        &v[4], &v[5], &v[6], &v[7]) < 5)
            continue;
        if (cpu < 0) continue;
        if (size_t(cpu) >= out.size()) out.resize(size_t(cpu) + 1);
        double total = 0;
        for (auto x : v) total += double(x);
        out[size_t(cpu)] = {total - double(v[3] + v[4]), total};
    }
    return out;
}

double self_cpu() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// A point of a transfer: what has arrived at the sink, and the CPU spent until then.
struct Sample {
    double t = 0;
    uint64_t bytes = 0;
    double client = 0, sink = 0, proxy_total = 0;
    std::vector<std::pair<int, double>> proxy;
    std::vector<std::pair<double, double>> cpus;
};

// `cpus`: with the busy time of every CPU, which can take a large part of a second to read while the
// machine is busy, so not at the marks inside a transfer.
Sample sample(const std::vector<pid_t>& proxy, pid_t sink, bool cpus = false) {
    Sample s;
    if (cpus) s.cpus = cpu_ticks();
    s.proxy = thread_cpu(proxy);
    for (pid_t p : proxy) s.proxy_total += cpu_s(p);  // with the threads that have ended
    s.sink = cpu_s(sink);
    s.client = self_cpu();
    s.bytes = sink_bytes();
    s.t = now_s();
    return s;
}

// What a transfer measured over its middle (from 20% to 80% of its bytes at the sink), so that neither the
// start of the flows nor the last few of them decide the figures.
struct Measured {
    double gib = 0, gibs = 0;
    double proxy_cpu = 0;                    // CPU seconds of the proxy's processes
    double proxy_cores = 0, busiest = 0;     // cores the proxy used, and its busiest thread
    int proxy_threads = 0;                   // the proxy's threads busy at least a tenth of the time
    double client_cores = 0, sink_cores = 0;
    double proxy_set_busy = 0, load_set_busy = 0;  // the pinned CPU sets' busy cores, whoever used them
};

// `whole`: the first and last samples of the transfer, for the busy time of the CPUs.
Measured measure(const Sample& a, const Sample& b, const Sample& whole_a, const Sample& whole_b) {
    Measured m;
    double wall = std::max(b.t - a.t, 1e-6);
    m.gib = double(b.bytes - a.bytes) / double(1 << 30);
    m.gibs = m.gib / wall;
    for (auto [tid, cpu] : b.proxy) {
        double before = 0;
        for (auto [t0, c0] : a.proxy)
            if (t0 == tid) before = c0;
        double used = cpu - before;
        m.busiest = std::max(m.busiest, used / wall);
        if (used / wall >= 0.1) ++m.proxy_threads;
    }
    m.proxy_cpu = b.proxy_total - a.proxy_total;
    m.proxy_cores = m.proxy_cpu / wall;
    m.client_cores = (b.client - a.client) / wall;
    m.sink_cores = (b.sink - a.sink) / wall;
    for (size_t c = 0; c < std::min(whole_a.cpus.size(), whole_b.cpus.size()); ++c) {
        double busy = whole_b.cpus[c].first - whole_a.cpus[c].first,
               total = whole_b.cpus[c].second - whole_a.cpus[c].second;
        if (total <= 0) continue;
        if (CPU_ISSET(c, &g_proxy_cpus)) m.proxy_set_busy += busy / total;
        if (CPU_ISSET(c, &g_load_cpus)) m.load_set_busy += busy / total;
    }
    return m;
}

// Sends `per_fd` bytes over every fd from `threads` threads at once, half-closes each and waits until the
// far side has closed; closes the fds. Measures the middle of the transfer at the sink (`proxy`: the
// processes whose CPU time counts as the proxy's).
Measured transfer(std::vector<int>& fds, size_t per_fd, int threads, const std::vector<pid_t>& proxy, pid_t sink) {
    static std::vector<char> buf(1 << 20, 'x');
    std::atomic<bool> failed{false};
    std::atomic<size_t> open_flows{fds.size()};
    auto work = [&](size_t from, size_t to) {
        int ep = epoll_create1(EPOLL_CLOEXEC);
        std::vector<size_t> left(to - from, per_fd);
        size_t open = to - from;
        for (size_t i = from; i < to; ++i) {
            fcntl(fds[i], F_SETFL, O_NONBLOCK);
            epoll_event ev{};
            ev.events = EPOLLOUT | EPOLLIN;
            ev.data.u64 = i - from;
            epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev);
        }
        epoll_event evs[256];
        double until = now_s() + 300;
        while (open && now_s() < until) {
            int n = epoll_wait(ep, evs, 256, 1000);
            for (int k = 0; k < n; ++k) {
                size_t j = evs[k].data.u64;
                int fd = fds[from + j];
                if (fd < 0) continue;
                if (left[j] && (evs[k].events & EPOLLOUT)) {
                    while (left[j]) {
                        ssize_t s = send(fd, buf.data(), std::min(buf.size(), left[j]), MSG_NOSIGNAL | MSG_DONTWAIT);
                        if (s <= 0) {
                            if (s < 0 && errno != EAGAIN) failed = true, left[j] = 0;
                            break;
                        }
                        left[j] -= size_t(s);
                    }
                    if (!left[j]) {
                        shutdown(fd, SHUT_WR);
                        epoll_event ev{};
                        ev.events = EPOLLIN;
                        ev.data.u64 = j;
                        epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev);
                    }
                }
                if (evs[k].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
                    char c[64];
                    ssize_t r = recv(fd, c, sizeof c, MSG_DONTWAIT);
                    if (r == 0 || (r < 0 && errno != EAGAIN)) {
                        if (left[j]) failed = true;
                        epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
                        close(fd);
                        fds[from + j] = -1;
                        --open;
                        --open_flows;
                    }
                }
            }
        }
        if (open) failed = true;
        close(ep);
    };
    threads = std::max(1, std::min<int>(threads, int(fds.size())));
    const size_t nflows = fds.size();
    const uint64_t base = sink_bytes(), total = uint64_t(per_fd) * nflows;
    const uint64_t lo = base + total / 5, hi = base + total * 4 / 5;
    std::atomic<int> running{threads};
    Sample first = sample(proxy, sink, true);
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t)
        ts.emplace_back([&, t] {
            work(fds.size() * size_t(t) / size_t(threads), fds.size() * size_t(t + 1) / size_t(threads));
            --running;
        });
    // On a busy machine a plain thread that sleeps between looks may come back long after the mark it
    // waits for: the watching thread runs in real-time priority where it may (its work is a few reads).
    sched_param prio{}, old_prio{};
    int old_policy = SCHED_OTHER;
    pthread_getschedparam(pthread_self(), &old_policy, &old_prio);
    prio.sched_priority = 1;
    bool realtime = pthread_setschedparam(pthread_self(), SCHED_FIFO, &prio) == 0;
    Sample a, b;
    bool have_a = false, have_b = false;
    // A proxy may close towards the client before it has passed everything on: the sink decides the end.
    double ended = 0;
    const bool trace = std::getenv("QJ_BENCH_TRACE") != nullptr;
    double last_trace = now_s();
    uint64_t traced = base;
    while ((!have_b || (trace && running.load() > 0)) && (running.load() > 0 || (ended ? now_s() - ended : (ended = now_s(), 0)) < 30)) {
        uint64_t got = sink_bytes();
        if (!have_a && got >= lo) a = sample(proxy, sink), have_a = true;
        if (have_a && got >= hi) b = sample(proxy, sink), have_b = true;
        if (trace && now_s() - last_trace >= 0.25) {
            std::fprintf(stderr, "  %6.2f s: %5.2f GiB/s, %zu flows open\n", now_s() - first.t,
                         double(got - traced) / double(1 << 30) / (now_s() - last_trace), open_flows.load());
            traced = got;
            last_trace = now_s();
        }
        usleep(1000);
    }
    if (realtime) pthread_setschedparam(pthread_self(), old_policy, &old_prio);
    for (auto& t : ts) t.join();
    Sample last = sample(proxy, sink, true);
    for (int fd : fds)
        if (fd >= 0) close(fd);
    fds.clear();
    if (failed) die("a transfer broke");
    if (!have_b) die("the sink saw " + std::to_string(sink_bytes() - base) + " of the transfer's " + std::to_string(total) + " bytes");
    if (std::getenv("QJ_BENCH_TRACE"))
        std::fprintf(stderr, "bench: %zu flows: window %.3f s, %.3f GiB; whole %.3f s, %.3f GiB\n", nflows, b.t - a.t,
                     double(b.bytes - a.bytes) / double(1 << 30), last.t - first.t,
                     double(last.bytes - first.bytes) / double(1 << 30));
    // too fast a transfer for a middle: the whole of it
    if (b.t - a.t < 0.1) return measure(first, last, first, last);
    return measure(a, b, first, last);
}

// New connections per second: `threads` clients open a tunnel and close it, for `seconds`.
double connections_per_s(const Proxy& p, int threads, double seconds, double& cpu_per_1000) {
    std::atomic<long> done{0};
    std::atomic<bool> failed{false};
    double cpu0 = total_cpu(p.pid);
    double t0 = now_s();
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t)
        ts.emplace_back([&, t] {
            for (int i = t; now_s() - t0 < seconds; i += threads) {
                int fd = open_tunnel(&p, i % p.services);
                if (fd < 0) {
                    failed = true;
                    return;
                }
                close(fd);
                ++done;
            }
        });
    for (auto& t : ts) t.join();
    double s = now_s() - t0;
    cpu_per_1000 = (total_cpu(p.pid) - cpu0) * 1000.0 / double(std::max(1L, done.load()));
    if (failed) std::fprintf(stderr, "bench: %s: a connection failed\n", p.name.c_str());
    return double(done) / s;
}

struct Figures {
    std::vector<double> tunnel_bytes, one_ratio, one_gibs, one_cpu, many_ratio, many_gibs, many_cpu, cps, cps_cpu;
    std::vector<double> many_direct, many_proxy_cores, many_busiest, many_threads, many_client, many_sink,
        direct_client, direct_sink, many_set_busy, one_direct, one_proxy_cores;
    int opened = 0;
};

void relay_round(const Proxy& p, int tunnels, size_t bytes, pid_t sink, Figures& f) {
    // The other proxies are far slower: they carry less, which the measure over the middle of each transfer
    // allows; the direct transfers next to them carry as much as next to ours.
    const size_t direct_bytes = bytes;
    if (!p.ours && !p.fast) bytes /= 8;
    // memory per open tunnel, each having moved a little data
    long pss0 = total_pss(p.pid);
    auto fds = open_tunnels(&p, tunnels);
    f.opened = int(fds.size());
    for (int fd : fds) send_all(fd, "hello", 5);
    usleep(300000);
    long pss1 = total_pss(p.pid);
    // Only a fresh process tells: later rounds reuse what the first one's tunnels left in the heap (and
    // the thread stacks a threaded proxy keeps cached).
    if (f.tunnel_bytes.empty()) f.tunnel_bytes.push_back((pss1 - pss0) * 1024.0 / std::max<size_t>(fds.size(), 1));
    if (int(fds.size()) != tunnels) die(p.name + ": not every tunnel opened");
    auto procs = proc_tree(p.pid);

    // Many busy tunnels at once, and as many direct connections, with the same client and sink threads,
    // next to them. Each busy tunnel carries eight times the single tunnel's bytes shared out: long enough
    // for the middle of the transfer to last a few seconds.
    auto direct = open_tunnels(nullptr, tunnels);
    size_t per = 8 * bytes / size_t(tunnels);
    Measured d = transfer(direct, 8 * direct_bytes / size_t(tunnels), 4, {}, sink);
    Measured r = transfer(fds, per, 4, procs, sink);
    f.many_cpu.push_back(r.proxy_cpu / r.gib);
    f.many_gibs.push_back(r.gibs);
    f.many_ratio.push_back(r.gibs / d.gibs);
    f.many_direct.push_back(d.gibs);
    f.many_proxy_cores.push_back(r.proxy_cores);
    f.many_busiest.push_back(r.busiest);
    f.many_threads.push_back(r.proxy_threads);
    f.many_client.push_back(r.client_cores);
    f.many_sink.push_back(r.sink_cores);
    f.direct_client.push_back(d.client_cores);
    f.direct_sink.push_back(d.sink_cores);
    f.many_set_busy.push_back(r.proxy_set_busy);

    // one tunnel
    direct = open_tunnels(nullptr, 1);
    d = transfer(direct, direct_bytes, 1, {}, sink);
    auto one = open_tunnels(&p, 1);
    r = transfer(one, bytes, 1, procs, sink);
    f.one_cpu.push_back(r.proxy_cpu / r.gib);
    f.one_gibs.push_back(r.gibs);
    f.one_ratio.push_back(r.gibs / d.gibs);
    f.one_direct.push_back(d.gibs);
    f.one_proxy_cores.push_back(r.proxy_cores);

    double cpu1000 = 0;
    f.cps.push_back(connections_per_s(p, 4, 1.5, cpu1000));
    f.cps_cpu.push_back(cpu1000);
    usleep(200000);
}

// The CPUs for the proxies and for the load: from QJ_BENCH_PROXY_CPUS and QJ_BENCH_LOAD_CPUS ("4-7"), else
// the upper half of the CPUs this tool may use (at most 4) for the proxies and the rest for the load;
// nothing is pinned below 4 CPUs.
void choose_cpus() {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    sched_getaffinity(0, sizeof mine, &mine);
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &mine)) cpus.push_back(c);
    const char* pe = std::getenv("QJ_BENCH_PROXY_CPUS");
    const char* le = std::getenv("QJ_BENCH_LOAD_CPUS");
    if (pe && le) {
        if (!parse_cpus(pe, g_proxy_cpus) || !parse_cpus(le, g_load_cpus)) die("QJ_BENCH_PROXY_CPUS/LOAD_CPUS: bad list");
        g_pinned = true;
    } else if (cpus.size() >= 4) {
        size_t proxy = std::min<size_t>(4, cpus.size() / 2);
        CPU_ZERO(&g_proxy_cpus);
        CPU_ZERO(&g_load_cpus);
        for (size_t i = 0; i < cpus.size(); ++i) CPU_SET(cpus[i], i + proxy >= cpus.size() ? &g_proxy_cpus : &g_load_cpus);
        g_pinned = true;
    } else {
        g_proxy_cpus = g_load_cpus = mine;
    }
    // this process (the clients) and the sink it starts run on the load's CPUs
    if (g_pinned) sched_setaffinity(0, sizeof g_load_cpus, &g_load_cpus);
    // On a machine that others share, "cores given" means cores taken from them: everything this
    // benchmark starts (the proxies, the clients, the sink) runs before ordinary processes, at the
    // niceness QJ_BENCH_NICE (-20 unless set; needs root). Direct and relayed transfers alike.
    const char* ne = std::getenv("QJ_BENCH_NICE");
    g_nice = ne ? std::atoi(ne) : -20;
    if (setpriority(PRIO_PROCESS, 0, g_nice) != 0) g_nice = getpriority(PRIO_PROCESS, 0);
    auto group = read_text("/proc/self/autogroup");
    auto at = group.find(" nice ");
    if (at != std::string::npos) g_session_nice = std::atoi(group.c_str() + at + 6);
    g_raised = raise_session(getpid(), g_nice);
}

// The session this tool was started in gets its own niceness back.
void lower_session() {
    if (g_raised) raise_session(getpid(), g_session_nice);
    g_raised = false;
}

int relay_bench(const std::string& exe, int services, int tunnels, int rounds, const std::string& dir) {
    const size_t bytes = size_t(2) << 30;
    choose_cpus();
    std::printf("relay: our daemon with %d services in the scripts' configuration, %d tunnels, %d rounds, "
                "%.0f GiB through one tunnel; %s\n",
                services, tunnels, rounds, double(bytes) / double(1 << 30), load_text().c_str());
    if (g_pinned)
        std::printf("  proxies on CPUs %s, clients and sink on CPUs %s, all at niceness %d%s\n",
                    cpus_text(g_proxy_cpus).c_str(), cpus_text(g_load_cpus).c_str(), g_nice,
                    g_raised ? ", their sessions too" : "");
    const int sink_threads = std::max(2, CPU_COUNT(&g_load_cpus));
    pid_t sink = start_sink(sink_threads);
    if (!wait_listening(kSinkIp, kSinkPort, 10)) die("the sink did not start");


    std::vector<Proxy> proxies;
    // QJ_BENCH_OURS_ONLY=1: only our daemon, SOCKS5 (for quick turns while working on it)
    const bool ours_only = std::getenv("QJ_BENCH_OURS_ONLY") != nullptr;
    for (bool socks : {true, false}) {
        if (ours_only && !socks) break;
        ScriptsConfig sc;
        sc.count = services;
        sc.socks = socks;
        // up to 30,000 services on one address, more over several (as the worker processes share them out)
        std::string name = socks ? "ours-socks" : "ours-http";
        std::string pidfile = dir + "/" + name + ".pid", cfg = dir + "/" + name + ".cfg";
        double start_s = 0;
        pid_t pid = -1;
        // Another program on this machine may listen on a port of every address (0.0.0.0): then the next
        // range of ports is tried.
        for (int attempt = 0; attempt < 3 && pid < 0; ++attempt) {
            if (services <= 30000) {
                sc.listen = socks ? "127.9.0.5" : "127.9.0.6";
                sc.base = uint16_t(1024 + attempt * (32768 - 1024 - services) / 2);
            } else {
                sc.spread = (socks ? 0 : 3) + attempt;
            }
            sc.deny_loopback = false;
            sc.write(cfg, "daemon\npidfile " + pidfile + "\n");
            pid = start_daemon(exe, cfg, pidfile, start_s, attempt < 2);
        }
        Proxy p;
        p.name = name + " (" + std::to_string(services) + " services)";
        p.ours = true;
        p.socks = socks;
        p.ip_of = [sc](int i) { return sc.ip_of(i); };
        p.services = services;
        p.pid = pid;
        p.port = [sc](int i) { return sc.port_of(i); };
        p.user = [](int i) { return ScriptsConfig::user(i); };
        p.pass = [](int i) { return ScriptsConfig::pass(i); };
        proxies.push_back(p);
        if (ours_only) break;
        proxies.push_back(socks ? start_microsocks(dir, "127.9.0.3", 30701)
                                : start_tinyproxy(dir, "127.9.0.4", 30702, tunnels + 100));
    }
    // Last, so that the pairs of ours and Debian's proxy above stay as they are.
    proxies.push_back(start_floor(dir, "127.9.0.7", 30703));
    usleep(300000);
    std::vector<Figures> figs(proxies.size());
    for (int r = 0; r < rounds; ++r) {
        for (size_t i = 0; i < proxies.size(); ++i) {
            std::fprintf(stderr, "bench: round %d: %s\n", r + 1, proxies[i].name.c_str());
            relay_round(proxies[i], tunnels, bytes, sink, figs[i]);
        }
    }
    for (auto& p : proxies) stop_pid(p.pid, !p.ours);
    kill(sink, SIGKILL);
    waitpid(sink, nullptr, 0);

    std::printf("  %-30s %10s %22s %10s %22s %10s %12s\n", "medians", "B/tunnel*", "1 tunnel: x direct",
                "CPU s/GiB", "busy tunnels: x direct", "CPU s/GiB", "conn/s");
    for (size_t i = 0; i < proxies.size(); ++i) {
        auto& f = figs[i];
        std::printf("  %-30s %10.0f %11.2f (%4.2f GiB/s) %10.3f %11.2f (%4.2f GiB/s) %10.3f %12.0f\n",
                    proxies[i].name.c_str(), median(f.tunnel_bytes), median(f.one_ratio), median(f.one_gibs),
                    median(f.one_cpu), median(f.many_ratio), median(f.many_gibs), median(f.many_cpu), median(f.cps));
    }
    // Where the busy tunnels' time goes: the direct transfer next to each, the cores the proxy used of
    // those it was given, its busiest thread, and the cores of the clients and of the sink, which must
    // not be the limit.
    std::printf("  %-30s %12s %12s %18s %9s %13s %13s %12s\n", "busy tunnels, medians", "direct GiB/s",
                "proxy GiB/s", "proxy cores used", "busiest", "clients cores", "sink cores", "proxy CPUs*");
    for (size_t i = 0; i < proxies.size(); ++i) {
        auto& f = figs[i];
        std::printf("  %-30s %12.2f %12.2f %9.2f of %d (%2.0f thr) %9.2f %6.2f (%4.2f) %6.2f (%4.2f) %7.2f of %d\n",
                    proxies[i].name.c_str(), median(f.many_direct), median(f.many_gibs), median(f.many_proxy_cores),
                    CPU_COUNT(&g_proxy_cpus), median(f.many_threads), median(f.many_busiest), median(f.many_client),
                    median(f.direct_client), median(f.many_sink), median(f.direct_sink), median(f.many_set_busy),
                    CPU_COUNT(&g_proxy_cpus));
    }
    std::printf("  (clients and sink: through the proxy, and in brackets for the direct transfer; * busy cores of\n"
                "  the proxies' CPUs, whoever used them: above the proxy's own, other programs took the rest)\n");
    // What the CPU time per GiB of each side allows with the CPUs it has: a proxied byte costs the
    // clients and the sink about what a direct one does, and the proxy two socket transfers more.
    for (size_t i = 0; i < proxies.size(); ++i) {
        if (!proxies[i].ours) continue;
        auto& f = figs[i];
        std::vector<double> load_direct, load_relay, proxy;
        for (size_t r = 0; r < f.many_gibs.size(); ++r) {
            load_direct.push_back((f.direct_client[r] + f.direct_sink[r]) / f.many_direct[r]);
            load_relay.push_back((f.many_client[r] + f.many_sink[r]) / f.many_gibs[r]);
            proxy.push_back(f.many_cpu[r]);
        }
        double lc = CPU_COUNT(&g_load_cpus), pc = CPU_COUNT(&g_proxy_cpus);
        double ceiling_direct = lc / median(load_direct), ceiling_load = lc / median(load_relay),
               ceiling_proxy = pc / median(proxy);
        std::printf("  %s: CPU s/GiB: clients+sink %.3f direct, %.3f proxied; proxy %.3f. Ceilings with every "
                    "CPU busy: direct %.1f GiB/s, proxied %.1f (clients+sink on %.0f CPUs) and %.1f (proxy on %.0f "
                    "CPUs): %.2fx direct\n",
                    proxies[i].name.c_str(), median(load_direct), median(load_relay), median(proxy), ceiling_direct,
                    ceiling_load, lc, ceiling_proxy, pc, std::min(ceiling_load, ceiling_proxy) / ceiling_direct);
    }
    // ours against the other proxy of the same protocol, round by round
    for (size_t i = 0; i + 1 < proxies.size(); i += 2) {
        auto& a = figs[i];
        auto& b = figs[i + 1];
        std::vector<double> one_cpu, many_cpu, cps, one_tp, many_tp;
        for (int r = 0; r < rounds; ++r) {
            one_cpu.push_back(a.one_cpu[r] / b.one_cpu[r]);
            many_cpu.push_back(a.many_cpu[r] / b.many_cpu[r]);
            cps.push_back(a.cps[r] / b.cps[r]);
            one_tp.push_back(a.one_gibs[r] / b.one_gibs[r]);
            many_tp.push_back(b.many_gibs[r] > 0 ? a.many_gibs[r] / b.many_gibs[r] : 0);
        }
        std::printf("  ours / %s: throughput 1 tunnel %.2fx, %d tunnels %.2fx; CPU per GiB 1 tunnel %.2fx, "
                    "%d tunnels %.2fx; conn/s %.2fx (CPU per 1,000 connections: ours %.3f s, theirs %.3f s)\n",
                    proxies[i + 1].name.c_str(), median(one_tp), tunnels, median(many_tp), median(one_cpu), tunnels,
                    median(many_cpu), median(cps), median(a.cps_cpu), median(b.cps_cpu));
    }
    // ours against the floor relay, round by round: how far each is from the least a relay costs here
    const auto& floor = figs.back();
    for (size_t i = 0; i + 1 < proxies.size(); ++i) {
        if (!proxies[i].ours) continue;
        std::vector<double> one_tp, many_tp;
        for (int r = 0; r < rounds; ++r) {
            one_tp.push_back(figs[i].one_gibs[r] / floor.one_gibs[r]);
            many_tp.push_back(floor.many_gibs[r] > 0 ? figs[i].many_gibs[r] / floor.many_gibs[r] : 0);
        }
        std::printf("  %s / floor relay: throughput 1 tunnel %.2fx, %d tunnels %.2fx\n", proxies[i].name.c_str(),
                    median(one_tp), tunnels, median(many_tp));
    }
    std::printf("  * memory per open tunnel: first round, in fresh processes\n");
    std::printf("  after the run: %s\n", load_text().c_str());
    lower_session();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "services" && (argc == 5 || argc == 6)) {
        int count = std::atoi(argv[3]);
        int rounds = argc == 6 ? std::atoi(argv[5]) : 1;
        if (count <= 0 || count > 100000) die("count out of range");
        if (rounds <= 0 || rounds > 20) die("rounds out of range");
        return services_bench(argv[2], count, rounds, argv[4]);
    }
    if (mode == "floor" && argc == 4) return floor_relay(argv[2], uint16_t(std::atoi(argv[3])));
    if (mode == "relay" && argc == 7) {
        int services = std::atoi(argv[3]), tunnels = std::atoi(argv[4]), rounds = std::atoi(argv[5]);
        if (services <= 0 || services > 60000 || tunnels <= 0 || tunnels > 5000 || rounds <= 0 || rounds > 20)
            die("count out of range");
        return relay_bench(argv[2], services, tunnels, rounds, argv[6]);
    }
    std::fprintf(stderr,
                 "usage: bench_tool services DAEMON COUNT WORKDIR [ROUNDS]\n"
                 "       bench_tool relay DAEMON SERVICES TUNNELS ROUNDS WORKDIR\n"
                 "       bench_tool floor IP PORT\n");
    return 2;
}
