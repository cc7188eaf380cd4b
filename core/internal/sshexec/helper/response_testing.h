// Test seam of the response encoder: only tests include this header.
#pragma once

#include <string>

namespace sshexec {

struct HelperResponse;  // response.h

// The line writeResp would write, without its LF, as one string.
std::string encodeResponse(const HelperResponse& resp);

}  // namespace sshexec
