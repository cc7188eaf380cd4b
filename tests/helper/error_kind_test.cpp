// The table of error kinds against what documents it (the README's list and
// the Node kit's response schema), and the classifier's order where one
// error carries several causes. That every kind comes from a real situation
// is host_errors_test's.
#include "sshexec/helper/error_kind.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "sshexec/base/context.h"
#include "sshexec/base/timeouts.h"
#include "sshexec/exec/connection.h"
#include "sshexec/exec/ssh_client.h"
#include "sshexec/keys/agent.h"
#include "sshexec/keys/keyimport.h"
#include "sshexec/output/recording.h"
#include "sshexec/trust/knownhosts.h"
#include "support/readme.h"
#include "support/scratch_dir.h"

namespace sshexec {
namespace {

// Row i must match errorKinds[i] in both cells, so the README has to follow the table's order as
// well as its contents. Only the first cell goes through kxtest::unquoted before it is compared;
// the meaning must match character for character.
TEST(ErrorKinds, TheReadmeListsEveryKindWithItsMeaningInOrder) {
  const auto rows = kxtest::readmeTable("### The error kinds");
  // Checking the count first keeps errorKinds[i] in range in the loop below. A kind added without
  // its README row fails here, before any row is compared.
  ASSERT_EQ(rows.size(), errorKinds.size()) << "rows of \"The error kinds\" in README.md";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(errorKinds[i].name);
    ASSERT_EQ(rows[i].size(), 2u);
    EXPECT_EQ(kxtest::unquoted(rows[i][0]), errorKinds[i].name);
    EXPECT_EQ(rows[i][1], errorKinds[i].meaning);
  }
}

// The kit's schema keeps errorKind open for readers and lists the known
// names; each must be there as a JSON string.
TEST(ErrorKinds, TheResponseSchemaNamesEveryKind) {
  const std::string path = std::string(KX_SOURCE_DIR) + "/clients/node/schema/response.schema.json";
  // The schema file may be absent from the source tree, so the test is skipped rather than failed.
  if (::access(path.c_str(), F_OK) != 0) GTEST_SKIP() << path << " does not exist yet";
  const std::string schema = kxtest::readFile(path);
  ASSERT_FALSE(schema.empty()) << path;
  for (const ErrorKindRow& row : errorKinds) {
    // This is a plain substring search for the quoted name. A name quoted anywhere in the schema
    // passes, not only one inside the errorKind list.
    EXPECT_NE(schema.find("\"" + std::string(row.name) + "\""), std::string::npos) << row.name << " in " << path;
  }
}

// Where one error carries several causes, the rule that holds first wins.
TEST(ErrorKinds, TheFirstRuleThatHoldsWins) {
  // ErrTimeout is wrapped beside an unrelated error. The lock-wait case below nests this under a
  // known_hosts store marker to show that the time-out wins.
  const Error timedOutHandshake = errorf("sshexec: %w during handshake: %w", ErrTimeout, Error::make("x"));
  // ErrCanceled is wrapped behind a signal name. The third case nests it under a time-out, so the
  // canceled rule must be checked before the time-out rule.
  const Error canceledReason = errorf("kx-ssh: stopped by %s: %w", "SIGTERM", ErrCanceled);
  struct Case {
    const char* name;
    Error err;
    ErrorKind want;
  };
  // Each case is one cause pair, with the kind that must win. A joined time-out or lost connection
  // beats a recording that could not be finalised. A marker found deeper in the chain, such as a
  // host key mismatch or the agent's key count, beats the outer marker that wraps it.
  const Case cases[] = {
      {"success", Error(), ErrorKind::none},
      {"no cause says anything", Error::make("sshexec: something"), ErrorKind::internal},
      {"an ended context beside the time-out it is reported as",
       errorf("sshexec: %w during handshake: %w", ErrTimeout, canceledReason), ErrorKind::canceled},
      {"a context ended for another reason is a time-out", errorf("sshexec: %w: %w", ErrTimeout, Error::make("done")),
       ErrorKind::timeout},
      {"a wait that saw the context's descriptor", errorf("x: %w", Error::fromErrno(ECANCELED)), ErrorKind::canceled},
      {"a lock wait that ran out is a time-out, not a store failure",
       withMarker(errorf("sshexec: lock known_hosts (fail-closed): %w", timedOutHandshake), ErrKnownHostsFailed),
       ErrorKind::timeout},
      {"the agent's listing that ran out is the agent's",
       withMarker(errorf("kx-ssh: agent offered no signer: %w", Error::fromErrno(ETIMEDOUT)), ErrAgentUnusable),
       ErrorKind::agentUnusable},
      {"the agent's count inside the agent signer's failure",
       withMarker(withMarker(Error::make("kx-ssh: agent must hold exactly one key, got 2"), ErrAgentKeyCount),
                  ErrAgentUnusable),
       ErrorKind::agentKeyCount},
      {"a missing passphrase where a key is read",
       withMarker(errorf("sshexec: parse private key for h: %w", ErrPassphraseMissing), ErrKeyInvalid),
       ErrorKind::keyPassphraseRequired},
      {"a host key refusal inside the handshake's failure",
       withMarker(errorf("sshexec: handshake h: %w", hostKeyMismatch("h:22", "SHA256:x")), ErrProtocolFailure),
       ErrorKind::hostKeyMismatch},
      {"a time-out joined with a recording that could not be finalised",
       joinErrors({ErrTimeout, withMarker(Error::make("sshexec: finalize recording (fail-closed): x"),
                                          ErrRecordingFailed)}),
       ErrorKind::timeout},
      {"a lost run joined with a recording that could not be finalised",
       joinErrors({withMarker(Error::make("sshexec: run: connection lost: x"), ErrConnectionLost),
                   withMarker(Error::make("sshexec: finalize recording (fail-closed): x"), ErrRecordingFailed)}),
       ErrorKind::connectionLost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The names are compared first so that a failure prints readable kinds; the enum values are
    // then compared directly.
    EXPECT_EQ(errorKindName(errorKindOf(c.err)), errorKindName(c.want));
    EXPECT_EQ(errorKindOf(c.err), c.want);
  }
}

}  // namespace
}  // namespace sshexec
