// Test seams of the operation branches: only tests include this header
// (and helper.cpp, so that the definitions are checked against it). It names
// the helper's own types by declaration only and includes none of its headers.
#pragma once

#include <memory>

#include "sshexec/base/errors.h"
#include "sshexec/base/io.h"
#include "sshexec/base/secret.h"

namespace sshexec {

struct HelperRequest;  // request.h
class Cleanups;        // helper.h

// handleNormalizeKey with a caller-provided buffer for the decoded key, so
// tests can see that it ends up zeroed after the response.
Error handleNormalizeKey(const HelperRequest& req, ByteSink& w, Cleanups& cleanups,
                         const std::shared_ptr<SecretBytes>& decoded);
// handleExec with a caller-provided buffer for the decoded inline key, so
// tests can see that it ends up zeroed after the response.
Error handleExec(const HelperRequest& req, ByteSink& w, Cleanups& cleanups,
                 const std::shared_ptr<SecretBytes>& decoded);

}  // namespace sshexec
