// Runs one program and reports what it cost: wall time, user and system CPU
// and peak resident memory of that process alone. The exec benchmark starts
// every timed client through it.
//
// Why a launcher: on Linux a process's peak RSS (ru_maxrss) includes the
// peak of the memory image it had before exec. A client started straight
// from the benchmark's Python process would inherit the interpreter's peak
// (about 14 MiB), hiding every smaller figure. This program's own image is
// a few hundred KiB, and it starts the client with posix_spawn, whose child
// shares that small image until exec.
//
// Usage: spawn_measured RESULT_FD PROGRAM [ARG...]
// The program inherits standard input, output and error; RESULT_FD is closed
// for it. One line goes to RESULT_FD once it has ended:
//   <wall ns> <user us> <system us> <peak RSS KiB> <wait status>
// Exit status 0 when the line was written (whatever the program's status),
// 127 when the program could not be started or measured.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace {

long long nowNanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

long long micros(const timeval& tv) { return static_cast<long long>(tv.tv_sec) * 1000000LL + tv.tv_usec; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s RESULT_FD PROGRAM [ARG...]\n", argv[0]);
    return 127;
  }
  char* end = nullptr;
  const long resultFd = std::strtol(argv[1], &end, 10);
  if (*end != '\0' || resultFd < 3 || fcntl(static_cast<int>(resultFd), F_SETFD, FD_CLOEXEC) != 0) {
    std::fprintf(stderr, "spawn_measured: bad result descriptor %s\n", argv[1]);
    return 127;
  }

  const long long start = nowNanos();
  pid_t pid = -1;
  const int spawnErr = posix_spawnp(&pid, argv[2], nullptr, nullptr, argv + 2, environ);
  if (spawnErr != 0) {
    std::fprintf(stderr, "spawn_measured: %s: %s\n", argv[2], std::strerror(spawnErr));
    return 127;
  }
  int status = 0;
  rusage usage{};
  pid_t waited;
  do {
    waited = wait4(pid, &status, 0, &usage);
  } while (waited < 0 && errno == EINTR);
  const long long wall = nowNanos() - start;
  if (waited != pid) {
    std::perror("spawn_measured: wait4");
    return 127;
  }

  char line[160];
  const int n = std::snprintf(line, sizeof line, "%lld %lld %lld %ld %d\n", wall, micros(usage.ru_utime),
                              micros(usage.ru_stime), usage.ru_maxrss, status);
  if (n <= 0 || write(static_cast<int>(resultFd), line, static_cast<std::size_t>(n)) != n) return 127;
  return 0;
}
