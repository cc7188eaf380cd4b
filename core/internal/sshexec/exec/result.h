// The outcome of one exec call: the one record that carries it from the run
// to the caller (Result, whose RunOutput part the run fills in place), and
// what Exec hands back (ExecResult). Nothing copies it on the way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sshexec/base/errors.h"
#include "sshexec/base/timeouts.h"

namespace sshexec {

// What a good run hands out: the command's captured output, its byte count
// and its exit code. Filled by runCommand (connection.h) only when the run
// succeeded; empty beside any failure.
struct RunOutput {
  std::string Stdout;  // captured standard output, within the output budget
  std::string Stderr;  // captured standard error, from the same budget
  int64_t ExitCode = 0;  // the command's end as exitCodeFor (connection.h) maps it
  int64_t BytesOut = 0;  // every byte received on both streams, held at INT64_MAX
  bool Truncated = false;  // the budget dropped output
};

// The outcome of one call, owned by the caller; partly filled beside an
// error. The run fills its RunOutput part; Exec the members below.
struct Result : RunOutput {
  sshexec::Duration Duration{0};  // from just before the dial to the end of the run
  std::string Recording;  // the recording file's path; empty with a recording sink
  std::string HostKeyFP;  // the server's host key: "SHA256:" and unpadded base64
  bool NewHostKey = false;  // this call recorded the server's key
  // After a host key mismatch: the fingerprint of the recorded key the
  // server's key (HostKeyFP) differs from; empty otherwise.
  std::string KnownHostKeyFP;
};

// What Exec hands back: the outcome, also partly filled beside an error
// once a connection was attempted, and the error.
struct [[nodiscard]] ExecResult {
  std::optional<Result> result;  // none when the call failed before connecting
  Error err;
};

}  // namespace sshexec
