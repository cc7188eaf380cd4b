// The agent protocol's messages, their parsers, and framed transfers under a
// deadline.
//
// The agent socket is shared with the host application (same open file
// description), so its flags are never changed: every wait is the one
// deadline-bounded poll and every transfer uses MSG_DONTWAIT.
#include "sshexec/keys/agent_protocol.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

#include "sshexec/base/text.h"
#include "sshexec/base/wait.h"
#include "sshexec/codec/base64.h"
#include "sshexec/codec/wire.h"

namespace sshexec {
namespace {

#ifdef MSG_NOSIGNAL
constexpr int noSigPipe = MSG_NOSIGNAL;
#else
constexpr int noSigPipe = 0;  // the process ignores SIGPIPE (see main)
#endif

// Waits until `fd` is ready for `events`; every other end of the wait is
// its error (see ExchangeBounds).
Error waitExchange(int fd, short events, const ExchangeBounds& bounds) {
  auto waited = waitReady(fd, events, bounds.deadline, bounds.ctx, bounds.stopFd);
  if (!waited) return waited.error();
  return waitError(waited->end, bounds.ctx);
}

}  // namespace

Error sendAgentMessage(int fd, std::string_view payload, const ExchangeBounds& bounds) {
  std::string message;
  message.reserve(4 + payload.size());
  putString(message, payload);
  std::string_view data = message;
  while (!data.empty()) {
    if (Error err = waitExchange(fd, POLLOUT, bounds)) return err;
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_DONTWAIT | noSigPipe);
    if (n < 0) {
      const int code = errno;
      if (code == EINTR || code == EAGAIN || code == EWOULDBLOCK) continue;
      return Error::fromErrno(code);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Error();
}

ErrorOr<std::string> readAgentMessage(int fd, Delivery delivery, std::size_t limit,
                                      const ExchangeBounds& bounds) {
  std::string buf(delivery == Delivery::records ? 4 + limit : 4, '\0');
  std::size_t have = 0;
  std::size_t want = 4;
  for (;;) {
    if (have >= 4 && want == 4) {
      const std::uint32_t len = decodeU32(buf.data());
      if (len == 0) return Error::make("empty message");
      if (len > limit) {
        return errorf("message of %d bytes exceeds the limit of %d", len, limit);
      }
      want = 4 + static_cast<std::size_t>(len);
      if (delivery == Delivery::stream) buf.resize(want);
    }
    if (have >= want) break;
    if (Error err = waitExchange(fd, POLLIN, bounds)) return err;
    const std::size_t room = (delivery == Delivery::stream ? want : buf.size()) - have;
    const ssize_t n = ::recv(fd, buf.data() + have, room, MSG_DONTWAIT);
    if (n < 0) {
      const int code = errno;
      if (code == EINTR || code == EAGAIN || code == EWOULDBLOCK) continue;
      return Error::fromErrno(code);
    }
    if (n == 0) {
      return have == 0 ? ErrAgentConnectionClosed : Error::make("connection closed inside a message");
    }
    have += static_cast<std::size_t>(n);
  }
  // Requests and replies alternate, so nothing may follow a message.
  if (have != want) return Error::make("unexpected bytes after a message");
  buf.resize(want);
  buf.erase(0, 4);
  return buf;
}

std::string agentFailureMessage() { return std::string(1, static_cast<char>(agentFailure)); }

std::string agentIdentitiesRequest() { return std::string(1, static_cast<char>(agentcRequestIdentities)); }

std::string agentOneKeyListing(std::string_view blob, std::string_view comment) {
  std::string listing(1, static_cast<char>(agentIdentitiesAnswer));
  putU32(listing, 1);
  putString(listing, blob);
  putString(listing, comment);
  return listing;
}

std::string agentSignRequest(std::string_view blob, std::string_view data, std::uint32_t flags) {
  std::string request(1, static_cast<char>(agentcSignRequest));
  putString(request, blob);
  putString(request, data);
  putU32(request, flags);
  return request;
}

ErrorOr<AgentListing> parseAgentIdentities(std::string_view reply) {
  WireReader r(reply);
  unsigned char type = 0;  // stays 0, no reply type, when the reply is empty
  r.u8(type);
  if (type == agentFailure) return Error::make("the agent answered with a failure");
  if (type != agentIdentitiesAnswer) {
    return errorf("unexpected agent reply type %d", static_cast<int>(type));
  }
  AgentListing out;
  std::uint32_t count = 0;
  r.u32(count);
  // Every entry takes at least 8 bytes, so a false count runs out of input
  // long before it could make this loop long, or the list large.
  for (std::uint32_t i = 0; r.ok() && i < count; ++i) {
    std::string_view blob;
    std::string_view comment;
    r.text(blob);
    r.text(comment);
    if (r.ok()) out.keys.push_back({std::string(blob), std::string(comment)});
  }
  if (!r.done()) return Error::make("malformed agent reply");
  return out;
}

ErrorOr<AgentSignRequestFields> parseAgentSignRequest(std::string_view request) {
  WireReader r(request);
  unsigned char type = 0;
  AgentSignRequestFields out;
  r.u8(type);
  r.text(out.blob);
  r.text(out.data);
  r.u32(out.flags);
  if (type != agentcSignRequest || !r.done()) return Error::make("malformed signing request");
  return out;
}

Error checkAgentSignAnswer(std::string_view answer) {
  WireReader r(answer);
  unsigned char type = 0;  // stays 0, no reply type, when the answer is empty
  r.u8(type);
  if (type == agentFailure) return Error::make("the agent refused to sign");
  if (type != agentSignResponse) return errorf("unexpected agent reply type %d", static_cast<int>(type));
  std::string_view signature;
  r.text(signature);
  if (!r.done()) return Error::make("malformed agent signature");
  return Error();
}

ErrorOr<AgentKey> parseAgentKey(std::string blob, std::string comment) {
  ensureSshLibrary();
  WireReader r(blob);
  std::string_view nameText;
  r.text(nameText);
  const std::string name(nameText);
  if (!r.ok() || name.empty() || hasNul(name)) return Error::make("malformed agent key");
  const ssh_keytypes_e type = ssh_key_type_from_name(name.c_str());
  if (type == SSH_KEYTYPE_UNKNOWN) return errorf("agent key type %q is not supported", name);
  ssh_key raw = nullptr;
  if (ssh_pki_import_pubkey_base64(base64Encode(blob).c_str(), type, &raw) != SSH_OK || !raw) {
    return errorf("agent key of type %q cannot be parsed", name);
  }
  AgentKey key;
  key.pub.reset(raw);
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(raw, &b64) != SSH_OK || !b64) {
    return errorf("agent key of type %q cannot be encoded", name);
  }
  const SshCString owned(b64);
  if (Error err = base64Decode(owned.get(), key.libsshBlob)) {
    return errorf("agent key of type %q cannot be encoded", name);
  }
  key.blob = std::move(blob);
  key.comment = std::move(comment);
  return key;
}

}  // namespace sshexec
