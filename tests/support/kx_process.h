// The kx-ssh binary run as the host application runs it: one request on its
// standard input, its one response line read back, and what the operating
// system reports for the finished child (exit status, peak RSS); or driven
// step by step (KxChild): the response read as it arrives, signals sent and
// timed.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <functional>
#include <string>
#include <vector>

#include "support/scratch_dir.h"

namespace kxtest {

struct KxRun {
  int status = -1;           // the exit status; -1 when it did not exit normally
  std::string line;          // everything it wrote on standard output
  bool parsed = false;       // `line` was one whole line of JSON
  // `line` parsed when it is one whole line of JSON, else an empty object,
  // so that a check of a member never throws.
  nlohmann::json response = nlohmann::json::object();
  long maxRssKiB = -1;       // peak resident set size of kx-ssh alone, or -1 when unknown
  std::chrono::nanoseconds took{0};  // from start to exit
};

// Runs KX_BINARY with `request` (written to `dir`/request.json, the answer
// to `dir`/response.json: files, not pipes). A process still running after
// `hangLimit` is killed, the test fails and the status is -1.
//
// The peak RSS comes from /usr/bin/time, which starts kx-ssh from its own
// small image: a child spawned straight from the test process would report
// the test process's peak as its own, since the kernel carries a process's
// high-water mark across exec.
//
// `inheritFd` (or -1) is a descriptor kx-ssh inherits under its own number
// (an agent's socket, named by agentFD).
KxRun runKxSsh(const ScratchDir& dir, const nlohmann::json& request,
               std::chrono::seconds hangLimit = std::chrono::seconds(60), int inheritFd = -1);

// Adds a failure unless `run` exited with status 0 after writing exactly one
// line that parses as JSON.
void expectOneWholeLine(const KxRun& run);

// One kx-ssh process that a test drives step by step: the request goes in on
// a pipe (closed after it, or left open, as by a host that forgets to close
// it), the response comes back on a pipe and is read as it arrives, and the
// test sends signals and notes when. Not thread-safe.
class KxChild {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    bool closeStdin = true;   // close standard input after the request
    int inheritFd = -1;       // stays open in the child under its own number
    bool stdoutFull = false;  // standard output is a pipe that is full already:
                              // the response waits until someone reads
  };

  KxChild() = default;
  // Ends (SIGKILL) and reaps a child that still runs.
  ~KxChild();
  KxChild(const KxChild&) = delete;
  KxChild& operator=(const KxChild&) = delete;

  // Starts KX_BINARY with `request` on its standard input; its standard
  // error goes to /dev/null.
  testing::AssertionResult start(const std::string& request, const Options& options);
  testing::AssertionResult start(const std::string& request) { return start(request, Options{}); }

  pid_t pid() const { return pid_; }

  // Sends `signal` to the child and notes the moment.
  void signal(int signal);
  Clock::time_point signalledAt() const { return signalledAt_; }

  // Reads standard output until what was read holds a line feed, the child
  // closes it, or `limit` passes; notes the moment the line feed came.
  // Returns everything read so far.
  const std::string& readLine(std::chrono::milliseconds limit);
  // When the first line feed was read; the epoch when none was.
  Clock::time_point lineAt() const { return lineAt_; }
  // The time from the last signal to the line feed.
  std::chrono::nanoseconds signalToLine() const { return lineAt_ - signalledAt_; }

  // Reads standard output to its end (unless `drain` is false) and waits
  // for the child to end, at most `limit`; returns the raw wait status, or
  // -1 when the child had to be killed.
  int finish(std::chrono::milliseconds limit, bool drain = true);

  // Everything read from standard output so far.
  const std::string& output() const { return output_; }
  // The output parsed, when it is one whole line of JSON; else an empty
  // object, so that a check of a member never throws.
  nlohmann::json response() const;

 private:
  // One read of standard output, waiting until `until` at most; false on a
  // time-out or at the end of the output.
  bool readSome(Clock::time_point until);

  pid_t pid_ = -1;
  int stdin_ = -1;   // our end, while left open
  int stdout_ = -1;  // our end
  std::string output_;
  Clock::time_point signalledAt_{};
  Clock::time_point lineAt_{};
};

// The descriptors a process holds, as the targets of /proc/<pid>/fd: paths,
// "socket:[...]", "pipe:[...]".
std::vector<std::string> openFilesOf(pid_t pid);

// Whether the process holds a descriptor whose target starts with `prefix`
// ("socket:[", a path).
bool holdsFile(pid_t pid, const std::string& prefix);

// Whether kx-ssh process `pid` watches for the termination signals: its
// signal watching thread runs (the only thread besides the main one before
// a dial resolves a name or an agent proxy starts), so the signals are
// blocked and no longer end it without an answer. A child not yet past
// exec holds the test's own descriptors; this tells it apart too.
bool watchesSignals(pid_t pid);

// Waits until `ready` holds, looking every 5 ms, at most `limit`; whether
// it held.
bool waitUntil(const std::function<bool()>& ready, std::chrono::milliseconds limit);

}  // namespace kxtest
