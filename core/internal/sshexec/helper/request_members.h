// The members a request may hold: each one's name, the JSON type it takes
// and the field of HelperRequest it fills, and how a name in a request is
// matched to one of them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sshexec/helper/request.h"

namespace sshexec {

// The JSON type a member takes.
enum class MemberType { text, boolean, integer };

// One member: its canonical name and type, and the field it fills (the
// pointer for its type; the others are null).
struct RequestMember {
  const char* name;
  MemberType type;
  std::string HelperRequest::* text = nullptr;
  int64_t HelperRequest::* integer = nullptr;
  bool HelperRequest::* boolean = nullptr;
};

// The member a request's member name stands for: the one spelled exactly so,
// else the first equal to it under case folding (equalFold); null when none.
const RequestMember* findRequestMember(std::string_view name);

// The type as error texts name it: "a string", "a boolean", "an integer".
const char* typeName(MemberType type);

}  // namespace sshexec
