// A stand-in for the proxy daemon in a prepared installation: started as "3proxy <config>" it detaches
// like the real one (the parent returns at once, the child lives on in its own session) and then only
// lingers. Its process name is "3proxy" because it is copied to <set>/bin/3proxy. A config that contains
// the word "ignore-term" makes it ignore SIGTERM, so that only the stop's KILL round ends it; one that
// contains "refuse-config" makes it refuse to start, with a reason on standard error, as a daemon does with
// a configuration it cannot read.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  bool ignore_term = false;
  if (argc > 1) {
    if (FILE* f = std::fopen(argv[1], "r")) {
      char buf[4096];
      const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
      buf[n] = '\0';
      ignore_term = std::strstr(buf, "ignore-term") != nullptr;
      std::fclose(f);
      if (std::strstr(buf, "refuse-config") != nullptr) {
        std::fprintf(stderr, "%s:2: unknown directive refuse-config\n", argv[1]);
        return 1;
      }
    }
  }
  const pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid > 0) return 0;
  setsid();
  const int null = open("/dev/null", O_RDWR);
  if (null >= 0) {
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    if (null > 2) close(null);
  }
  if (ignore_term) signal(SIGTERM, SIG_IGN);
  // Bounded, so that a stand-in left behind by a killed test run still goes away by itself.
  for (int i = 0; i < 3600; ++i) sleep(1);
  return 0;
}
