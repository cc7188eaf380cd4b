// libFuzzer target: any reply an agent sends to an identity listing must be
// parsed into a listing or refused, never crash or read past the message,
// and an accepted listing must be what the message says. A listing of one
// key goes on, as it does for a signer, to the reading of that key, which
// must keep the agent's blob and comment and hand the SSH library a blob
// that reads back as itself. The same bytes, taken as the answer to a
// signing request, must be accepted exactly when they are a signature
// answer holding one string.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sshexec/keys/agent_protocol.h"

namespace {

void putU32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(v >> shift);
}

void putString(std::string& out, std::string_view s) {
  putU32(out, static_cast<std::uint32_t>(s.size()));
  out += s;
}

// The agent's one key as the signer takes it.
void checkKey(const sshexec::AgentListing& listing) {
  auto key = sshexec::parseAgentKey(listing.firstBlob, listing.firstComment);
  if (!key) return;
  if (key->blob != listing.firstBlob || key->comment != listing.firstComment || !key->pub) std::abort();
  auto again = sshexec::parseAgentKey(key->libsshBlob, "");
  if (!again || again->libsshBlob != key->libsshBlob) std::abort();
}

// A signature answer (type 14) whose one string fills the message exactly.
bool isSignAnswer(std::string_view answer) {
  if (answer.size() < 5 || answer[0] != '\x0e') return false;
  std::uint32_t n = 0;
  for (std::size_t i = 1; i < 5; ++i) n = (n << 8) | static_cast<unsigned char>(answer[i]);
  return n == answer.size() - 5;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The fuzzer's buffer ends exactly at the message's end, so AddressSanitizer
  // sees any read past it.
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  const sshexec::Error signErr = sshexec::checkAgentSignAnswer(reply);
  if (!signErr != isSignAnswer(reply)) std::abort();

  auto parsed = sshexec::parseAgentIdentities(reply);
  if (!parsed) return 0;
  const sshexec::AgentListing& listing = *parsed;
  if (listing.count == 1) checkKey(listing);
  // Accepted: an identities answer (type 12) announcing `count` entries, the
  // first of which is the blob and comment handed back.
  std::string head(1, '\x0c');
  putU32(head, listing.count);
  if (listing.count == 0) {
    if (reply != head || !listing.firstBlob.empty() || !listing.firstComment.empty()) std::abort();
    return 0;
  }
  putString(head, listing.firstBlob);
  putString(head, listing.firstComment);
  if (reply.substr(0, head.size()) != head) std::abort();
  // Every further entry holds at least its two length fields.
  if ((reply.size() - head.size()) / 8 < listing.count - 1) std::abort();
  if (listing.count == 1 && reply.size() != head.size()) std::abort();
  return 0;
}
