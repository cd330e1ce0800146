// Benchmarks of the proxy daemon on loopback (driven by bench/daemon/run.sh):
//
//   bench_tool services DAEMON COUNT WORKDIR   listening time, memory per service, reload time
//   bench_tool tunnels  DAEMON COUNT WORKDIR   memory per open tunnel, relay throughput against a
//                                              direct transfer, daemon CPU per GiB
//
// Every port used is below the kernel's ephemeral range (32768) on 127.x.y.z addresses, every loop is
// bounded in count and time, and nothing leaves the machine.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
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

[[noreturn]] void die(const std::string& msg) {
    std::fprintf(stderr, "bench: %s\n", msg.c_str());
    std::exit(1);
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

bool recv_exact(int fd, char* p, size_t n) {
    while (n) {
        ssize_t k = recv(fd, p, n, 0);
        if (k <= 0) return false;
        p += k;
        n -= size_t(k);
    }
    return true;
}

// PSS (memory of a process with shared pages divided among their users) in KiB.
long pss_kib(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("Pss:", 0) == 0) return std::atol(line.c_str() + 4);
    return 0;
}

long rss_kib(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

// CPU seconds (user + system) of a process.
double cpu_s(pid_t pid) {
    auto stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    auto p = stat.rfind(')');
    if (p == std::string::npos) return 0;
    std::istringstream ss(stat.substr(p + 2));
    std::string field;
    unsigned long ut = 0, st = 0;
    for (int i = 3; i <= 15 && ss >> field; ++i) {
        if (i == 14) ut = std::stoul(field);
        if (i == 15) st = std::stoul(field);
    }
    return double(ut + st) / double(sysconf(_SC_CLK_TCK));
}

// The daemon's processes: the master and its children.
std::vector<pid_t> daemon_pids(pid_t master) {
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
    for (pid_t p : daemon_pids(master)) sum += pss_kib(p);
    return sum;
}

double total_cpu(pid_t master) {
    double sum = 0;
    for (pid_t p : daemon_pids(master)) sum += cpu_s(p);
    return sum;
}

int count_in(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
}

// Starts the daemon with "daemon" in its configuration; returns the master's pid and the time until
// the starter returned, which is when every service listens.
pid_t start_daemon(const std::string& exe, const std::string& cfg, const std::string& pidfile, double& seconds) {
    double t0 = now_s();
    pid_t pid = fork();
    if (pid == 0) {
        // The sink listens on loopback, which the daemon refuses as a target unless told otherwise.
        execl(exe.c_str(), exe.c_str(), "--allow-target", "127.0.0.0/8", cfg.c_str(), nullptr);
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    seconds = now_s() - t0;
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) die("the daemon did not start");
    return pid_t(std::atoi(read_text(pidfile).c_str()));
}

void stop_daemon(pid_t master) {
    kill(master, SIGTERM);
    for (int i = 0; i < 500 && kill(master, 0) == 0; ++i) usleep(20000);
}

// Waits until the log holds `n` reload lines; returns the seconds taken, or -1.
double wait_reloaded(const std::string& log, int n, double t0, double limit_s) {
    while (now_s() - t0 < limit_s) {
        if (count_in(read_text(log), "reloaded") >= n) return now_s() - t0;
        usleep(2000);
    }
    return -1;
}

int services_bench(const std::string& exe, int count, const std::string& dir) {
    std::string cfg = dir + "/services.cfg", log = dir + "/services.log", pidfile = dir + "/services.pid";
    auto write_cfg = [&](int exit_net) {
        std::ofstream f(cfg);
        f << "daemon\npidfile " << pidfile << "\nlog " << log << "\nauth strong\nusers bench:CL:pw\n"
          << "deny * * 127.0.0.0/16\nallow bench\n";
        for (int i = 0; i < count; ++i) {
            // 20,000 ports (10000-29999) on each listening address, all below the ephemeral range
            int ip = 1 + i / 20000;
            int port = 10000 + i % 20000;
            f << (i % 2 ? "socks" : "proxy") << " -p" << port << " -i127.1.0." << ip << " -e127." << exit_net << "."
              << (i / 250) % 250 << "." << 1 + i % 250 << "\n";
        }
    };
    write_cfg(2);
    std::remove(log.c_str());
    double listen_s = 0;
    pid_t master = start_daemon(exe, cfg, pidfile, listen_s);
    usleep(300000);
    auto pids = daemon_pids(master);
    long pss = total_pss(master);
    long rss = 0;
    for (pid_t p : pids) rss += rss_kib(p);
    int workers = int(pids.size()) - 1;
    int reload_lines = workers > 0 ? workers : 1;

    // check a sample of the services
    int sample_ok = 0, sample = 0;
    for (int i = 0; i < count; i += std::max(1, count / 200)) {
        ++sample;
        int fd = connect_to("127.1.0." + std::to_string(1 + i / 20000), uint16_t(10000 + i % 20000));
        if (fd >= 0) {
            ++sample_ok;
            close(fd);
        }
    }

    // reload that gives every service a new exit address (what an address rotation does)
    write_cfg(3);
    double t0 = now_s();
    kill(master, SIGUSR1);
    double reload_s = wait_reloaded(log, reload_lines, t0, 60);
    // and one that changes nothing
    t0 = now_s();
    kill(master, SIGUSR1);
    double reload2_s = wait_reloaded(log, 2 * reload_lines, t0, 60);
    long pss_after = total_pss(master);
    stop_daemon(master);

    std::printf("services: %d (%d worker processes)\n", count, workers);
    std::printf("  all listening after:     %.3f s\n", listen_s);
    std::printf("  memory (PSS, all procs): %.1f MiB = %.0f bytes per service (RSS sum %.1f MiB)\n", pss / 1024.0,
                pss * 1024.0 / count, rss / 1024.0);
    std::printf("  reload, all exits new:   %.3f s\n", reload_s);
    std::printf("  reload, nothing changed: %.3f s\n", reload2_s);
    std::printf("  memory after reloads:    %.0f bytes per service\n", pss_after * 1024.0 / count);
    std::printf("  sample accepting:        %d of %d\n", sample_ok, sample);
    return sample_ok == sample && reload_s >= 0 ? 0 : 1;
}

// A sink on 127.0.0.1: accepts and reads everything, in its own process (its descriptors count there).
pid_t start_sink(uint16_t port, int max_fds) {
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto a = addr4("127.0.0.1", port);
    if (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lfd, 4096) != 0) die("sink cannot listen");
    pid_t pid = fork();
    if (pid != 0) {
        close(lfd);
        return pid;
    }
    std::vector<pollfd> fds;
    fds.push_back({lfd, POLLIN, 0});
    static char buf[1 << 18];
    double until = now_s() + 600;
    while (now_s() < until) {
        if (poll(fds.data(), fds.size(), 1000) <= 0) continue;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            if (i == 0) {
                for (int k = 0; k < 256 && int(fds.size()) < max_fds; ++k) {
                    int c = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (c < 0) break;
                    fds.push_back({c, POLLIN, 0});
                }
                continue;
            }
            ssize_t n = recv(fds[i].fd, buf, sizeof buf, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN)) {
                close(fds[i].fd);
                fds[i] = fds.back();
                fds.pop_back();
                --i;
            }
        }
    }
    _exit(0);
}

int socks_tunnel(const std::string& ip, uint16_t port, uint16_t target_port) {
    int fd = connect_to(ip, port);
    if (fd < 0) return -1;
    char req[] = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, char(target_port >> 8), char(target_port & 0xff)};
    if (!send_all(fd, req, sizeof req)) return close(fd), -1;
    char resp[12];
    if (!recv_exact(fd, resp, 12) || resp[1] != 0 || resp[3] != 0) return close(fd), -1;
    return fd;
}

// Sends `bytes` over fd; returns seconds.
double blast(int fd, size_t bytes) {
    static std::vector<char> buf(1 << 20, 'x');
    double t0 = now_s();
    size_t sent = 0;
    while (sent < bytes) {
        size_t n = std::min(buf.size(), bytes - sent);
        if (!send_all(fd, buf.data(), n)) die("transfer broke");
        sent += n;
    }
    shutdown(fd, SHUT_WR);
    char c;
    while (recv(fd, &c, 1, 0) > 0) {}  // wait until the far side has read all and closed
    return now_s() - t0;
}

int tunnels_bench(const std::string& exe, int count, const std::string& dir) {
    const int services = 16;
    uint16_t sink_port = 30500, base = 30600;
    std::string cfg = dir + "/tunnels.cfg", pidfile = dir + "/tunnels.pid";
    {
        std::ofstream f(cfg);
        f << "daemon\npidfile " << pidfile << "\nmaxconn " << count + 1000 << "\nauth none\n";
        for (int i = 0; i < services; ++i) f << "socks -p" << base + i << " -i127.0.0.1\n";
    }
    pid_t sink = start_sink(sink_port, count + 100);
    double t_start = 0;
    pid_t master = start_daemon(exe, cfg, pidfile, t_start);
    usleep(200000);
    long pss0 = total_pss(master);
    std::vector<int> tunnels;
    tunnels.reserve(count);
    double t0 = now_s();
    for (int i = 0; i < count && now_s() - t0 < 120; ++i) {
        int fd = socks_tunnel("127.0.0.1", uint16_t(base + i % services), sink_port);
        if (fd < 0) {
            std::fprintf(stderr, "bench: tunnel %d failed\n", i);
            break;
        }
        tunnels.push_back(fd);
    }
    double open_s = now_s() - t0;
    std::fprintf(stderr, "bench: %zu tunnels open\n", tunnels.size());
    usleep(300000);
    long pss1 = total_pss(master);
    int opened = int(tunnels.size());
    // a little traffic on every tunnel, so that each has moved data once
    for (int fd : tunnels) send_all(fd, "hello", 5);
    usleep(300000);
    long pss2 = total_pss(master);
    size_t procs = daemon_pids(master).size();

    // throughput: one tunnel against a direct connection, the same amount each
    const size_t bytes = size_t(2) << 30;
    int direct = connect_to("127.0.0.1", sink_port);
    double direct_s = blast(direct, bytes);
    std::fprintf(stderr, "bench: direct transfer done\n");
    close(direct);
    int relay = socks_tunnel("127.0.0.1", base, sink_port);
    double cpu0 = total_cpu(master);
    double relay_s = blast(relay, bytes);
    double cpu1 = total_cpu(master);
    close(relay);
    for (int fd : tunnels) close(fd);
    stop_daemon(master);
    kill(sink, SIGKILL);
    waitpid(sink, nullptr, 0);

    double gib = double(bytes) / double(1 << 30);
    std::printf("tunnels: %d open (asked %d) in %.2f s, %zu daemon processes\n", opened, count, open_s, procs);
    std::printf("  memory per open tunnel:   %.0f bytes (after traffic: %.0f)\n",
                (pss1 - pss0) * 1024.0 / std::max(opened, 1), (pss2 - pss0) * 1024.0 / std::max(opened, 1));
    std::printf("  direct transfer:          %.2f GiB/s\n", gib / direct_s);
    std::printf("  through the proxy:        %.2f GiB/s = %.2f x direct\n", gib / relay_s, direct_s / relay_s);
    std::printf("  daemon CPU per GiB:       %.3f s\n", (cpu1 - cpu0) / gib);
    return opened == count ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: bench_tool services|tunnels DAEMON COUNT WORKDIR\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    std::string mode = argv[1], exe = argv[2], dir = argv[4];
    int count = std::atoi(argv[3]);
    if (count <= 0 || count > 100000) die("count out of range");
    if (mode == "services") return services_bench(exe, count, dir);
    if (mode == "tunnels") return tunnels_bench(exe, count, dir);
    die("unknown mode " + mode);
}
