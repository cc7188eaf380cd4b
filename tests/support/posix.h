// POSIX helpers for tests that use real programs: start one with a chosen
// environment and standard streams or run one to its end, and sockets that
// are close-on-exec on every system.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace kxtest {

// Starts `argv` (argv[0] looked up in PATH) with `extraEnv` ("NAME=value",
// replacing variables of the same name) added to this process's environment.
// Standard input, output and error come from `stdinFd` / `stdoutFd` /
// `stderrFd`, or /dev/null for -1. Returns the pid, or -1.
pid_t spawnProgram(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv = {},
                   int stdinFd = -1, int stdoutFd = -1, int stderrFd = -1);

// Runs `argv` to its end; returns its exit status, or -1 when it could not
// be started or did not exit normally.
int runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv = {});

// What a program run to its end left: its exit status (-1 when it could
// not be started or did not exit normally) and the stream it captured.
struct RunResult {
  int status = -1;
  std::string captured;
};
enum class Capture { standardOutput, standardError };

// Runs `argv` (argv[0] looked up in PATH) to its end with `input` on
// standard input (small enough for a pipe) and `extraEnv` added as for
// spawnProgram. Captures standard output or standard error, as `capture`
// says; the other of the two goes to `otherFd`, or /dev/null for -1.
RunResult runWithInput(const std::vector<std::string>& argv, const std::string& input = "",
                       const std::vector<std::string>& extraEnv = {}, Capture capture = Capture::standardOutput,
                       int otherFd = -1);

// Ends a child started by spawnProgram (SIGTERM) and reaps it.
void stopProgram(pid_t pid);

// A socket, or a pair of connected sockets, that is close-on-exec
// (atomically where the system can). -1 / false on failure, errno kept.
int cloexecSocket(int domain, int type);
bool cloexecSocketPair(int domain, int type, int sv[2]);

// How loopbackSocket sets up its socket.
struct LoopbackSocketOptions {
  int family = AF_INET;      // AF_INET (127.0.0.1) or AF_INET6 (::1)
  int port = 0;              // 0: a free port
  int backlog = 16;          // listen(2) backlog; 0: bound only, not listening
  bool nonBlocking = false;  // O_NONBLOCK on the socket
};

// A close-on-exec TCP socket bound to loopback (and listening) as `options`
// say; the port it got is stored in *boundPort when that is given. -1 on
// failure, with errno kept and nothing left open.
int loopbackSocket(const LoopbackSocketOptions& options, int* boundPort = nullptr);

// A pipe whose write end is non-blocking and holds one page (where the
// system lets a pipe's size be set), so that a longer write meets EAGAIN as
// soon as the reader falls behind. Both ends are close-on-exec; an end set
// to -1 is not closed again.
struct SmallNonBlockingPipe {
  int r = -1;
  int w = -1;
  SmallNonBlockingPipe();
  ~SmallNonBlockingPipe();
  SmallNonBlockingPipe(const SmallNonBlockingPipe&) = delete;
  SmallNonBlockingPipe& operator=(const SmallNonBlockingPipe&) = delete;
};

// send(2) flags for tests that write to a peer that may have gone away.
#ifdef MSG_NOSIGNAL
inline constexpr int sendNoSignal = MSG_NOSIGNAL;
#else
inline constexpr int sendNoSignal = 0;  // SIGPIPE is ignored by the test instead
#endif

}  // namespace kxtest
