// Spawned programs and close-on-exec sockets for tests.
#include "support/posix.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

// environ is read by environmentWith.
extern char** environ;

namespace kxtest {

SmallNonBlockingPipe::SmallNonBlockingPipe() {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  r = fds[0];
  w = fds[1];
#ifdef F_SETPIPE_SZ
  // The kernel may round the size up, so any result of 4096 or more passes.
  EXPECT_GE(::fcntl(w, F_SETPIPE_SZ, 4096), 4096);
#endif
  // Only the write end is non-blocking; reads from r still block.
  EXPECT_EQ(::fcntl(w, F_SETFL, O_NONBLOCK), 0);
}

SmallNonBlockingPipe::~SmallNonBlockingPipe() {
  if (r >= 0) ::close(r);
  if (w >= 0) ::close(w);
}

namespace {

// This process's environment with `extraEnv` added, replacing variables of
// the same name.
std::vector<std::string> environmentWith(const std::vector<std::string>& extraEnv) {
  // The extras go first. An inherited entry whose name matches an extra is dropped, so an extra
  // NAME=x keeps an inherited NAME=y out. An entry without '=' is compared by its whole text.
  std::vector<std::string> env = extraEnv;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const std::string& extra : extraEnv) {
      if (extra.substr(0, extra.find('=')) == name) replaced = true;
    }
    if (!replaced) env.push_back(entry);
  }
  return env;
}

// The argv/envp form exec and posix_spawn take: pointers into `strings`
// (which must outlive the result), ended by a null pointer.
std::vector<char*> nullTerminated(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  // The const_cast only meets the char* type that exec and posix_spawn take.
  for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

pid_t spawnProgram(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                   int stdinFd, int stdoutFd, int stderrFd) {
  // env and argv must stay alive until posix_spawnp returns, since args and envp point into them.
  const std::vector<std::string> env = environmentWith(extraEnv);
  std::vector<char*> args = nullTerminated(argv);
  std::vector<char*> envp = nullTerminated(env);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // For -1, each stream is opened on /dev/null, so the child never shares the test's own streams.
  if (stdinFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdinFd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (stdoutFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (stderrFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stderrFd, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // A nonzero rc is an error number from posix_spawnp itself, not errno, and maps to -1.
  return rc == 0 ? pid : -1;
}

int runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv) {
  const pid_t pid = spawnProgram(argv, extraEnv);
  if (pid < 0) return -1;
  int status = 0;
  // The wait has no time limit.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

RunResult runWithInput(const std::vector<std::string>& argv, const std::string& input,
                       const std::vector<std::string>& extraEnv, Capture capture, int otherFd) {
  const std::vector<std::string> env = environmentWith(extraEnv);
  std::vector<char*> args = nullTerminated(argv);
  std::vector<char*> envp = nullTerminated(env);

  RunResult result;
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return result;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return result;
  }
  const int captured = capture == Capture::standardOutput ? 1 : 2;
  const int other = captured == 1 ? 2 : 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], captured);
  if (otherFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, otherFd, other);
  } else {
    posix_spawn_file_actions_addopen(&actions, other, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  std::size_t written = 0;
  if (rc == 0) {
    // All of the input is written before any output is read, so `input` must fit in the pipe.
    while (written < input.size()) {
      const ssize_t n = ::write(in[1], input.data() + written, input.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
  }
  ::close(in[1]);
  if (rc == 0) {
    EXPECT_EQ(written, input.size()) << "the program took its standard input whole";
  }
  char buf[4096];
  // An error other than EINTR stops the capture with what was read so far.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    result.captured.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  // When the spawn failed, status stays -1 and the capture is empty.
  if (rc != 0) return result;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return result;
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

void stopProgram(pid_t pid) {
  // A pid of 0 or less is ignored, since kill with 0 or -1 would signal a process group or every
  // process.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

#ifndef SOCK_CLOEXEC
namespace {

bool setCloexec(int fd) { return ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0; }

}  // namespace
#endif

// SOCK_CLOEXEC sets the flag as the socket is made, so no exec elsewhere can run in between.
// Otherwise fcntl sets it, and on failure the socket is closed with errno kept.
int cloexecSocket(int domain, int type) {
#ifdef SOCK_CLOEXEC
  return ::socket(domain, type | SOCK_CLOEXEC, 0);
#else
  const int fd = ::socket(domain, type, 0);
  if (fd >= 0 && !setCloexec(fd)) {
    const int code = errno;
    ::close(fd);
    errno = code;
    return -1;
  }
  return fd;
#endif
}

int loopbackSocket(const LoopbackSocketOptions& options, int* boundPort) {
  const int fd = cloexecSocket(options.family, SOCK_STREAM);
  if (fd < 0) return -1;
  // Zeroing ss leaves fields that are not set, such as sin6_scope_id, at 0.
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (options.family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(options.port));
    in6->sin6_addr = in6addr_loopback;
    len = sizeof(sockaddr_in6);
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(options.port));
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof(sockaddr_in);
  }
  // got starts at the full room of ss, which getsockname may fill.
  socklen_t got = sizeof ss;
  // The steps run in order and the first failure skips the rest. A backlog of 0 or less skips
  // listen, and getsockname reads back the port the kernel chose for port 0.
  const bool ok = (!options.nonBlocking || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) == 0) &&
                  ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 &&
                  (options.backlog <= 0 || ::listen(fd, options.backlog) == 0) &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &got) == 0;
  if (!ok) {
    const int code = errno;
    ::close(fd);
    errno = code;
    return -1;
  }
  if (boundPort != nullptr) {
    // The port comes from the address getsockname filled, in network order, so ntohs converts it.
    const in_port_t port = options.family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                                      : reinterpret_cast<sockaddr_in*>(&ss)->sin_port;
    *boundPort = ntohs(port);
  }
  return fd;
}

bool cloexecSocketPair(int domain, int type, int sv[2]) {
#ifdef SOCK_CLOEXEC
  return ::socketpair(domain, type | SOCK_CLOEXEC, 0, sv) == 0;
#else
  if (::socketpair(domain, type, 0, sv) != 0) return false;
  if (setCloexec(sv[0]) && setCloexec(sv[1])) return true;
  // errno is saved before the closes, which may change it.
  const int code = errno;
  ::close(sv[0]);
  ::close(sv[1]);
  errno = code;
  return false;
#endif
}

}  // namespace kxtest
