// Real child processes for tests of cross-process behaviour (file locks,
// shared files): forks a group of children that run a body, lines them up
// at gates so that they start a step together, and collects what each one
// reports. Bounded: children that do not finish in time are killed.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace kxtest {

// The child's side of the gates. Each call to pass() reports the child ready
// and blocks until every child of the group has reached the same gate.
class ChildGates {
 public:
  ChildGates(int readyFd, std::vector<int> gateFds) : readyFd_(readyFd), gateFds_(std::move(gateFds)) {}
  void pass();

 private:
  int readyFd_;
  std::vector<int> gateFds_;
  std::size_t next_ = 0;
};

struct ChildOutcome {
  bool exited = false;    // ended by _exit (not a signal, not killed)
  int exitCode = -1;      // 0 when the body returned, 2 when it threw
  bool timedOut = false;  // killed because the group ran out of time
  std::string output;     // what the body returned (or the exception text)
};

// Forks `count` children. Child i runs body(i, gates) in the forked copy of
// this process and must call gates.pass() exactly `gateCount` times; its
// return value is sent back to the parent (keep it under a few KiB). The
// body must not use gtest assertions: it runs outside the test runner and
// ends with _exit. Returns the outcomes in child order once all have ended,
// or after `limit`, when the rest are killed.
std::vector<ChildOutcome> runChildren(int count, int gateCount,
                                      const std::function<std::string(int, ChildGates&)>& body,
                                      std::chrono::seconds limit = std::chrono::seconds(60));

}  // namespace kxtest
