// Test seams of the operation branches: only tests include this header.
#pragma once

#include <memory>

#include "errors.h"
#include "helper.h"
#include "io.h"
#include "request.h"
#include "secret.h"

namespace sshexec {

// handleNormalizeKey with a caller-provided buffer for the decoded key, so
// tests can see that it ends up zeroed after the response.
Error handleNormalizeKey(const HelperRequest& req, ByteSink& w, Cleanups& cleanups,
                         const std::shared_ptr<SecretBytes>& decoded);
// handleExec with a caller-provided buffer for the decoded inline key, so
// tests can see that it ends up zeroed after the response.
Error handleExec(const HelperRequest& req, ByteSink& w, Cleanups& cleanups,
                 const std::shared_ptr<SecretBytes>& decoded);

}  // namespace sshexec
