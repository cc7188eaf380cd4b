// Test seam of the request reader: only tests include this header.
#pragma once

#include <vector>

#include "sshexec/base/errors.h"
#include "sshexec/base/io.h"
#include "sshexec/helper/request.h"

namespace sshexec {

// decodeHelperRequest with a caller-provided body buffer, so tests can see
// that it ends up zeroed.
Error decodeHelperRequest(ByteSource& r, HelperRequest& req, std::vector<char>& body);

}  // namespace sshexec
