// Forked test children with start gates and bounded collection.
//
// Gates are pipes: a child blocks reading gate g until the parent closes its
// write end, which wakes every child at once. Readiness travels on one shared
// pipe, one byte per child and gate. Each child writes its report to a pipe
// of its own, read by the parent while it waits.
#include "child_processes.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <exception>
#include <stdexcept>

namespace kxtest {
namespace {

using Clock = std::chrono::steady_clock;

void makePipe(int fds[2]) {
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void writeAllOrExit(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ::_exit(3);
    off += static_cast<std::size_t>(n);
  }
}

int msLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

void ChildGates::pass() {
  if (next_ >= gateFds_.size()) ::_exit(4);  // more passes than gates: a test bug
  const char one = 1;
  while (::write(readyFd_, &one, 1) < 0) {
    if (errno != EINTR) ::_exit(3);
  }
  char byte;
  for (;;) {
    const ssize_t n = ::read(gateFds_[next_], &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    break;  // 0: the parent opened the gate
  }
  ++next_;
}

std::vector<ChildOutcome> runChildren(int count, int gateCount,
                                      const std::function<std::string(int, ChildGates&)>& body,
                                      std::chrono::seconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  int ready[2];
  makePipe(ready);
  std::vector<int> gateRead(static_cast<std::size_t>(gateCount));
  std::vector<int> gateWrite(static_cast<std::size_t>(gateCount));
  for (int g = 0; g < gateCount; ++g) {
    int fds[2];
    makePipe(fds);
    gateRead[static_cast<std::size_t>(g)] = fds[0];
    gateWrite[static_cast<std::size_t>(g)] = fds[1];
  }

  std::vector<pid_t> pids;
  std::vector<int> reports;
  std::vector<ChildOutcome> outcomes(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    int report[2];
    makePipe(report);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      // The child: keep only its own ends. The gates' write ends must go,
      // or the child would hold its own gate shut.
      for (int fd : gateWrite) ::close(fd);
      ::close(ready[0]);
      ::close(report[0]);
      ChildGates gates(ready[1], gateRead);
      int code = 0;
      std::string out;
      try {
        out = body(i, gates);
      } catch (const std::exception& e) {
        out = std::string("exception: ") + e.what();
        code = 2;
      } catch (...) {
        out = "exception";
        code = 2;
      }
      writeAllOrExit(report[1], out);
      ::_exit(code);
    }
    ::close(report[1]);
    pids.push_back(pid);
    reports.push_back(report[0]);
  }
  closeFd(ready[1]);
  for (int& fd : gateRead) closeFd(fd);

  // Open each gate once every child stands before it. A child that dies
  // early never arrives; the deadline then ends the wait.
  bool inTime = true;
  for (int g = 0; g < gateCount && inTime; ++g) {
    int arrived = 0;
    while (arrived < count) {
      pollfd p{ready[0], POLLIN, 0};
      const int r = ::poll(&p, 1, msLeft(deadline));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        inTime = false;
        break;
      }
      char buf[64];
      const ssize_t n = ::read(ready[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {  // every child has gone
        inTime = false;
        break;
      }
      arrived += static_cast<int>(n);
    }
    closeFd(gateWrite[static_cast<std::size_t>(g)]);
  }
  for (int& fd : gateWrite) closeFd(fd);
  closeFd(ready[0]);

  // Collect reports until every child closed its pipe (by exiting).
  std::size_t open = reports.size();
  while (open > 0 && inTime) {
    std::vector<pollfd> fds;
    std::vector<std::size_t> who;
    for (std::size_t i = 0; i < reports.size(); ++i) {
      if (reports[i] >= 0) {
        fds.push_back({reports[i], POLLIN, 0});
        who.push_back(i);
      }
    }
    const int r = ::poll(fds.data(), fds.size(), msLeft(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      inTime = false;
      break;
    }
    for (std::size_t k = 0; k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        outcomes[who[k]].output.append(buf, static_cast<std::size_t>(n));
      } else {
        closeFd(reports[who[k]]);
        --open;
      }
    }
  }
  for (std::size_t i = 0; i < pids.size(); ++i) {
    // A child whose report is still open has not ended: out of time.
    if (reports[i] >= 0) {
      ::kill(pids[i], SIGKILL);  // our own child, by its id
      outcomes[i].timedOut = true;
      closeFd(reports[i]);
    }
    int status = 0;
    while (::waitpid(pids[i], &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
      outcomes[i].exited = true;
      outcomes[i].exitCode = WEXITSTATUS(status);
    }
  }
  return outcomes;
}

}  // namespace kxtest
