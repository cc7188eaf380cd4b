// The kx-ssh binary run as the host application runs it: one request on its
// standard input, its one response line read back, and what the operating
// system reports for the finished child (exit status, peak RSS).
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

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

}  // namespace kxtest
