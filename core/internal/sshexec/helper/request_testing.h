// Test seam of the request reader: only tests include this header.
#pragma once

#include <vector>

#include "sshexec/base/errors.h"
#include "sshexec/base/io.h"

namespace sshexec {

struct HelperRequest;  // request.h

// decodeHelperRequest with a caller-provided body buffer, so tests can see
// that it ends up zeroed.
Error decodeHelperRequest(ByteSource& r, HelperRequest& req, std::vector<char>& body);

}  // namespace sshexec
