// IP-echo host of the test sandbox (the build's own; sandbox.sh falls back to echo_server.py without it).
//
// Answers every HTTP request on port 80 and every HTTPS request on port 443 with the caller's address as the
// body (no port, no trailing newline, like the public echo services), on every address of its namespace,
// IPv4 and IPv6 alike. Bare TCP connections on 443 (the deployment's IPv6 check) are simply accepted.
// It starts in milliseconds and keeps up with the proxy tester's concurrent requests, one thread per
// connection. Usage: qj_sandbox_echo CERT KEY READY_FILE [HTTP_PORT HTTPS_PORT]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace {

constexpr size_t kMaxHead = 64 * 1024;

std::string caller_address(const sockaddr_storage& peer) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (peer.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(peer).sin_addr, buf, sizeof buf);
    return buf;
  }
  const auto& a6 = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
  // A dual-stack socket reports IPv4 callers as mapped addresses; the body carries the plain IPv4 form.
  if (IN6_IS_ADDR_V4MAPPED(&a6)) {
    inet_ntop(AF_INET, &a6.s6_addr[12], buf, sizeof buf);
    return buf;
  }
  inet_ntop(AF_INET6, &a6, buf, sizeof buf);
  return buf;
}

// One connection's byte stream, plain or TLS.
struct Stream {
  int fd;
  SSL* ssl = nullptr;
  long read(char* buf, size_t n) {
    if (ssl) return SSL_read(ssl, buf, static_cast<int>(n));
    return ::read(fd, buf, n);
  }
  bool write_all(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      long w = ssl ? SSL_write(ssl, data.data() + done, static_cast<int>(data.size() - done))
                   : ::write(fd, data.data() + done, data.size() - done);
      if (w <= 0) return false;
      done += static_cast<size_t>(w);
    }
    return true;
  }
};

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

void serve(int fd, sockaddr_storage peer, SSL_CTX* tls) {
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  Stream s{fd};
  if (tls) {
    s.ssl = SSL_new(tls);
    SSL_set_fd(s.ssl, fd);
    if (SSL_accept(s.ssl) != 1) {
      SSL_free(s.ssl);
      close(fd);
      return;
    }
  }
  const std::string body = caller_address(peer);
  std::string pending;
  char buf[16384];
  for (;;) {
    size_t end;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos && pending.find("\n\n") == std::string::npos) {
      if (pending.size() > kMaxHead) goto done;
      long got = s.read(buf, sizeof buf);
      if (got <= 0) goto done;
      pending.append(buf, static_cast<size_t>(got));
    }
    {
      size_t head_len = end != std::string::npos ? end + 4 : pending.find("\n\n") + 2;
      const std::string head = pending.substr(0, head_len);
      pending.erase(0, head_len);
      const std::string line = head.substr(0, head.find('\n'));
      const bool http11 = line.find("HTTP/1.1") != std::string::npos;
      const bool keep = http11 && lower(head).find("connection: close") == std::string::npos;
      const bool head_only = line.rfind("HEAD ", 0) == 0;
      std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: " + (keep ? "keep-alive" : "close") +
                             "\r\n\r\n" + (head_only ? "" : body);
      if (!s.write_all(response) || !keep) break;
    }
  }
done:
  if (s.ssl) {
    SSL_shutdown(s.ssl);
    SSL_free(s.ssl);
  }
  close(fd);
}

int listen_on(int port) {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1, zero = 0;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  addr.sin6_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4096) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void accept_loop(int listener, SSL_CTX* tls) {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of files or threads for a moment: let the running connections finish first.
      if (errno == EMFILE || errno == ENFILE || errno == ENOMEM) usleep(10000);
      continue;
    }
    try {
      std::thread(serve, fd, peer, tls).detach();
    } catch (...) {
      close(fd);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 6) {
    std::fprintf(stderr, "usage: %s CERT KEY READY_FILE [HTTP_PORT HTTPS_PORT]\n", argv[0]);
    return 2;
  }
  const int http_port = argc == 6 ? std::atoi(argv[4]) : 80;
  const int https_port = argc == 6 ? std::atoi(argv[5]) : 443;
  signal(SIGPIPE, SIG_IGN);
  SSL_CTX* tls = SSL_CTX_new(TLS_server_method());
  if (!tls || SSL_CTX_use_certificate_chain_file(tls, argv[1]) != 1 ||
      SSL_CTX_use_PrivateKey_file(tls, argv[2], SSL_FILETYPE_PEM) != 1) {
    ERR_print_errors_fp(stderr);
    return 1;
  }
  int plain = listen_on(http_port);
  int secure = listen_on(https_port);
  if (plain < 0 || secure < 0) {
    std::perror("listen");
    return 1;
  }
  std::thread(accept_loop, secure, tls).detach();
  std::ofstream(argv[3]) << "ready\n";
  accept_loop(plain, nullptr);
}
