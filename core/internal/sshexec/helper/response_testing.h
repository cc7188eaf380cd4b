// Test seam of the response encoder: only tests include this header.
#pragma once

#include <string>

#include "sshexec/helper/response.h"

namespace sshexec {

// The line writeResp would write, without its LF, as one string.
std::string encodeResponse(const HelperResponse& resp);

}  // namespace sshexec
