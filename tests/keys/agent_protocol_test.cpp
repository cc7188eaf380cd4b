// Tests of the agent protocol's parsers on their own: an identities listing
// must be filled exactly by its entries, a signing answer by its one
// signature string; anything else is refused with its reason.
#include "sshexec/keys/agent_protocol.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "sshexec/codec/wire.h"

namespace sshexec {
namespace {

// The listing parser on its own: the entries must fill the message exactly,
// and every entry is handed back as sent, in order.
TEST(AgentListing, EntriesMustFillTheMessageExactly) {
  std::string two(1, '\x0c');
  putU32(two, 2);
  putString(two, "blob-1");
  putString(two, "comment-1");
  putString(two, "blob-2");
  putString(two, "");
  std::string none(1, '\x0c');
  putU32(none, 0);

  struct Case {
    const char* name;
    std::string reply;    // the message body, without its length prefix
    std::string want;     // the whole error text; empty when accepted
    std::uint32_t count;  // the count handed back when accepted
  };
  const Case cases[] = {
      {"two keys", two, "", 2},
      {"no keys", none, "", 0},
      {"a byte left over", two + "x", "malformed agent reply", 0},
      {"no keys and a byte left over", none + "x", "malformed agent reply", 0},
      {"last entry cut short", two.substr(0, two.size() - 1), "malformed agent reply", 0},
      {"count cut short", two.substr(0, 3), "malformed agent reply", 0},
      {"empty", "", "unexpected agent reply type 0", 0},
      {"failure with a body", "\x05" + std::string("x"), "the agent answered with a failure", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto listing = parseAgentIdentities(c.reply);
    EXPECT_EQ(listing.error().message(), c.want);
    if (!listing) continue;
    ASSERT_EQ(listing->keys.size(), c.count);
    if (c.count > 0) {
      EXPECT_EQ(listing->keys[0].blob, "blob-1");
      EXPECT_EQ(listing->keys[0].comment, "comment-1");
      EXPECT_EQ(listing->keys[1].blob, "blob-2");
      EXPECT_EQ(listing->keys[1].comment, "");
    }
  }
}

// The signing answer on its own: a signature answer whose one string fills
// the message, anything else refused with its reason.
TEST(AgentSignAnswer, OneSignatureStringFillsTheMessage) {
  std::string good(1, '\x0e');
  putString(good, "signature");
  struct Case {
    const char* name;
    std::string answer;  // the message body, without its length prefix
    std::string want;    // the whole error text; empty when accepted
  };
  const Case cases[] = {
      {"signature", good, ""},
      {"empty signature", "\x0e" + std::string(4, '\0'), ""},
      {"a byte left over", good + "x", "malformed agent signature"},
      {"signature cut short", good.substr(0, good.size() - 1), "malformed agent signature"},
      {"no signature", "\x0e", "malformed agent signature"},
      {"failure", "\x05", "the agent refused to sign"},
      {"identities answer", "\x0c" + std::string(4, '\0'), "unexpected agent reply type 12"},
      {"empty", "", "unexpected agent reply type 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(checkAgentSignAnswer(c.answer).message(), c.want);
  }
}

}  // namespace
}  // namespace sshexec
