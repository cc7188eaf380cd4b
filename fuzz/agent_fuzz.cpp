// libFuzzer target: any reply an agent sends to an identity listing must be
// parsed into a listing or refused, never crash or read past the message,
// and an accepted listing must be what the message says. The first key of a
// listing goes on, as a key does for a signer, to the reading of that key,
// which must keep the agent's blob and comment and hand the SSH library a
// blob that reads back as itself. The same bytes, taken as the answer to a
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

// A key of the listing as the signer takes it.
void checkKey(const sshexec::AgentIdentity& entry) {
  auto key = sshexec::parseAgentKey(entry.blob, entry.comment);
  if (!key) return;
  if (key->blob != entry.blob || key->comment != entry.comment || !key->pub) std::abort();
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
  // Accepted: an identities answer (type 12) whose entries, in order, are
  // exactly the blobs and comments handed back.
  std::string again(1, '\x0c');
  putU32(again, static_cast<std::uint32_t>(listing.keys.size()));
  for (const sshexec::AgentIdentity& entry : listing.keys) {
    putString(again, entry.blob);
    putString(again, entry.comment);
  }
  if (again != reply) std::abort();
  if (!listing.keys.empty()) checkKey(listing.keys.front());
  return 0;
}
