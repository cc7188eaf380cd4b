// The helper's request: its record and the reader that decodes one JSON
// request body into it, bounded in size and wiped after use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "sshexec/base/errors.h"
#include "sshexec/base/io.h"

namespace sshexec {

// The largest request body accepted.
inline constexpr std::size_t maxHelperRequestBytes = 1048576;

// The decoded request. Absent members leave the zero value. The secret
// members are wiped when the request is destroyed.
struct HelperRequest {
  std::string Op;
  std::string Passphrase;
  std::string Host;
  std::string User;
  int64_t Port = 0;
  std::string HostKey;  // "hostKeyPolicy"
  std::string Command;
  int64_t TimeoutS = 0;
  std::string KnownHostsPath;
  std::string RecordPath;
  bool ReturnCast = false;
  int64_t AgentFD = 0;
  std::string PrivateKeyB64;
  std::string AgentKeyFP;  // "agentKeyFp"

  HelperRequest() = default;
  HelperRequest(const HelperRequest&) = delete;
  HelperRequest& operator=(const HelperRequest&) = delete;
  ~HelperRequest();
};

// Reads the source to its end (at most maxHelperRequestBytes + 1 bytes) and
// fills `req`. The body buffer is zeroed on every way out after the read.
Error decodeHelperRequest(ByteSource& r, HelperRequest& req);

}  // namespace sshexec
