// The SSH agent protocol as this helper speaks it: the messages it sends and
// the parsers of the messages it receives, and the sending and reading of
// length-prefixed messages on a socket under one deadline. Parsers read
// nothing beyond the bytes they are given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sshexec/base/context.h"
#include "sshexec/base/errors.h"
#include "sshexec/base/sshlib.h"
#include "sshexec/base/timeouts.h"

namespace sshexec {

// The largest agent reply read (length prefix excluded). The replies read
// are one identity listing and one signature: a signature takes a few
// kilobytes at most (2 KiB for an RSA key of 16384 bits) and a key blob,
// certificates included, rarely more, so a listing of the keys a desktop
// agent holds fits many times over. The bound keeps a broken or hostile agent from
// making us allocate more: a longer announced length is refused before
// anything is allocated.
inline constexpr std::size_t maxAgentReplyBytes = 256 * 1024;
// The largest request the SSH library may send through the proxy. Its
// signing request carries a session identifier, the user name and the key.
inline constexpr std::size_t maxAgentRequestBytes = 64 * 1024;

// Message numbers of the SSH agent protocol.
inline constexpr unsigned char agentFailure = 5;
inline constexpr unsigned char agentcRequestIdentities = 11;
inline constexpr unsigned char agentIdentitiesAnswer = 12;
inline constexpr unsigned char agentcSignRequest = 13;
inline constexpr unsigned char agentSignResponse = 14;

// The end of an exchange that is no failure of the peer: it closed the
// connection before the first byte of a message. (The other, our own stop,
// is the wait's ErrWaitStopped.)
inline const Error ErrAgentConnectionClosed = Error::make("connection closed");

// How a socket delivers what the peer sends: a byte stream, or whole
// records (datagram and sequenced-packet sockets; the socket type of an
// agent connection is not restricted).
enum class Delivery { stream, records };

// What bounds every wait of an exchange (each mapped by waitError): the
// deadline, after which a wait fails with ErrWaitTimedOut (also when the
// socket is ready by then: a reply after the deadline is a time-out);
// `stopFd` becoming readable, which ends the wait with ErrWaitStopped (-1
// takes no part); and the caller's context ending, which ends it with the
// context's error. The context is a copy: it shares the caller's state and
// keeps it alive for a thread that outlives the call.
struct ExchangeBounds {
  Deadline deadline{};
  int stopFd = -1;
  Context ctx = Context::background();
};

// Sends `payload` behind its length prefix, all of it, on `fd` without
// changing the descriptor's flags (every transfer uses MSG_DONTWAIT, every
// wait a poll) and without raising SIGPIPE where the system can say so per
// call.
Error sendAgentMessage(int fd, std::string_view payload, const ExchangeBounds& bounds);

// Reads one length-prefixed message of at most `limit` bytes and returns it
// without its prefix. On a stream exactly the message is read; on a record
// socket every receive offers room for the largest allowed message, since a
// record that does not fit would be cut. Errors: "empty message", "message
// of %d bytes exceeds the limit of %d", ErrAgentConnectionClosed (end of
// stream before the first byte), "connection closed inside a message",
// "unexpected bytes after a message" (requests and replies alternate), the
// ends of a wait, and the system's errors.
ErrorOr<std::string> readAgentMessage(int fd, Delivery delivery, std::size_t limit,
                                      const ExchangeBounds& bounds);

// Message bodies (without their length prefix).
// A failure message.
std::string agentFailureMessage();
// A request to list the agent's identities.
std::string agentIdentitiesRequest();
// An identities answer listing exactly one key.
std::string agentOneKeyListing(std::string_view blob, std::string_view comment);
// A signing request for the key `blob`.
std::string agentSignRequest(std::string_view blob, std::string_view data, std::uint32_t flags);

// One key of an agent's identity listing, as the agent sent it.
struct AgentIdentity {
  std::string blob;
  std::string comment;
};

// What an agent's answer to an identity listing holds: its keys, in the
// agent's order. The reply's bound (maxAgentReplyBytes) bounds their number.
struct AgentListing {
  std::vector<AgentIdentity> keys;
};

// Parses the body of an agent's reply to an identity listing: an identities
// answer whose entries fill the message exactly. A failure message, another
// message type, an entry cut short or bytes left over are errors.
ErrorOr<AgentListing> parseAgentIdentities(std::string_view reply);

// The fields of a signing request; views into the message they were read
// from.
struct AgentSignRequestFields {
  std::string_view blob;  // the key to sign with
  std::string_view data;  // what to sign
  std::uint32_t flags = 0;
};

// Parses the body of a signing request (its type byte included): the key
// blob, the data and the flags, filling the message exactly. Error:
// "malformed signing request".
ErrorOr<AgentSignRequestFields> parseAgentSignRequest(std::string_view request);

// Checks the body of an agent's answer to a signing request: a signature
// answer holding exactly one string. Errors: "the agent refused to sign"
// (a failure message), "unexpected agent reply type %d" (0 for an empty
// answer), "malformed agent signature".
Error checkAgentSignAnswer(std::string_view answer);

// The one key an agent lists, as the proxy offers it.
struct AgentKey {
  std::string blob;        // as the agent encodes it
  std::string comment;
  std::string libsshBlob;  // as the SSH library re-encodes it in its signing request
  SshKey pub;              // the library's own reading of the blob
};

// Reads the key blob of an agent's listing: a known key type that the SSH
// library can read and write again. Errors: "malformed agent key" (no type
// name, or one holding a NUL byte), "agent key type %q is not supported",
// "agent key of type %q cannot be parsed" / "cannot be encoded".
ErrorOr<AgentKey> parseAgentKey(std::string blob, std::string comment);

}  // namespace sshexec
