// The member table of the request.
#include "sshexec/helper/request_members.h"

#include <array>

#include "sshexec/base/text.h"

namespace sshexec {

namespace {

// Each entry sets only the member pointer for its own type and leaves the other two null, as
// RequestReader dereferences just the one its type names; the order decides which entry a
// case-folded name reaches.
const std::array<RequestMember, 14> requestMembers = {{
    {"op", MemberType::text, &HelperRequest::Op},
    {"passphrase", MemberType::text, &HelperRequest::Passphrase},
    {"host", MemberType::text, &HelperRequest::Host},
    {"user", MemberType::text, &HelperRequest::User},
    {"port", MemberType::integer, nullptr, &HelperRequest::Port},
    {"hostKeyPolicy", MemberType::text, &HelperRequest::HostKey},
    {"command", MemberType::text, &HelperRequest::Command},
    {"timeoutS", MemberType::integer, nullptr, &HelperRequest::TimeoutS},
    {"knownHostsPath", MemberType::text, &HelperRequest::KnownHostsPath},
    {"recordPath", MemberType::text, &HelperRequest::RecordPath},
    {"returnCast", MemberType::boolean, nullptr, nullptr, &HelperRequest::ReturnCast},
    {"agentFD", MemberType::integer, nullptr, &HelperRequest::AgentFD},
    {"privateKeyB64", MemberType::text, &HelperRequest::PrivateKeyB64},
    {"agentKeyFp", MemberType::text, &HelperRequest::AgentKeyFP},
}};

}  // namespace

// Exact match first, then without regard to letter case.
const RequestMember* findRequestMember(std::string_view name) {
  for (const RequestMember& m : requestMembers) {
    if (name == m.name) return &m;
  }
  // The folded pass runs only when no exact spelling matched, so "Host" still reaches the host
  // member, while an exact name is never taken by an earlier entry that merely folds to it.
  for (const RequestMember& m : requestMembers) {
    if (equalFold(name, m.name)) return &m;
  }
  // RequestReader turns a null here into "unknown member" and ignores that member's value.
  return nullptr;
}

const char* typeName(MemberType t) {
  switch (t) {
    case MemberType::text: return "a string";
    case MemberType::boolean: return "a boolean";
    case MemberType::integer: return "an integer";
  }
  // Reached only by a value outside the enum's named ones, such as one cast from an integer.
  return "value";
}

}  // namespace sshexec
