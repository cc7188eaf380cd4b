// Error values: texts of wraps and joins, recognition through both.
#include "sshexec/base/errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

namespace sshexec {
namespace {

// A sentinel made once at namespace scope. Recognition goes by identity, not by text (see
// SameTextIsNotTheSameError), so every check must use this very value.
const Error ErrSentinel = Error::make("sentinel");

// A default-constructed Error is success. It converts to false, ok() holds and its message is
// empty.
TEST(Errors, SuccessIsEmptyAndFalse) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.message(), "");
}

TEST(Errors, WrapPrintsCauseInPlaceAndKeepsItRecognisable) {
  const Error timeout = Error::make("i/o timeout");
  const Error dial = Error::fromErrno(ECONNREFUSED);
  // Each %w is replaced in place by its argument's message, and the argument is kept as a cause.
  // Both wrapped values are therefore found, through errorIs and through errorIsErrno, while a
  // value that was never wrapped is not.
  const Error err = errorf("sshexec: %w during dial: %w", timeout, dial);
  EXPECT_EQ(err.message(), "sshexec: i/o timeout during dial: connection refused");
  EXPECT_TRUE(errorIs(err, timeout));
  EXPECT_TRUE(errorIsErrno(err, ECONNREFUSED));
  EXPECT_FALSE(errorIs(err, ErrSentinel));
}

TEST(Errors, RecognitionWalksWrapsInsideJoins) {
  const Error enoent = errorf("sshexec: open %q: %w", "/x", Error::fromErrno(ENOENT));
  // joinErrors drops the success entries and joins the rest's messages with a newline, so these
  // four entries give two lines. %q prints "/x" in double quotes.
  const Error joined = joinErrors({Error(), errorf("first: %w", ErrSentinel), Error(), enoent});
  EXPECT_EQ(joined.message(), "first: sentinel\nsshexec: open \"/x\": no such file or directory");
  EXPECT_TRUE(errorIs(joined, ErrSentinel));
  // Recognition walks through the outer wrap, into the join, then through the second entry's wrap
  // down to the errno value.
  EXPECT_TRUE(errorIsErrno(errorf("outer: %w", joined), ENOENT));
  EXPECT_FALSE(errorIsErrno(joined, EACCES));
}

TEST(Errors, JoinOfNothingIsSuccessAndJoinOfOneIsItsText) {
  // A join of nothing but success values is itself success.
  EXPECT_FALSE(joinErrors({Error(), Error()}));
  // With one failure left, the join's text is exactly that failure's, with no separator, and it
  // stays recognisable.
  const Error one = joinErrors({Error(), ErrSentinel});
  EXPECT_EQ(one.message(), "sentinel");
  EXPECT_TRUE(errorIs(one, ErrSentinel));
}

TEST(Errors, AMarkerKeepsTheTextAndTheCausesAndIsRecognisable) {
  const Error marker = Error::make("marker");
  const Error cause = errorf("connect: %w", Error::fromErrno(ECONNREFUSED));
  // withMarker leaves the wrapped error's message unchanged. It adds the marker as something
  // recognisable beside the existing chain, which still reaches cause and ECONNREFUSED.
  const Error marked = withMarker(errorf("sshexec: dial x: %w", cause), marker);
  EXPECT_EQ(marked.message(), "sshexec: dial x: connect: connection refused");
  EXPECT_TRUE(errorIs(marked, marker));
  EXPECT_TRUE(errorIs(marked, cause));
  EXPECT_TRUE(errorIsErrno(marked, ECONNREFUSED));
  EXPECT_TRUE(errorIs(errorf("outer: %w", marked), marker));
  // Marking a success leaves a success.
  EXPECT_FALSE(withMarker(Error(), marker));
}

TEST(Errors, SameTextIsNotTheSameError) {
  // A fresh Error with the same text as ErrSentinel is a different error.
  EXPECT_FALSE(errorIs(Error::make("sentinel"), ErrSentinel));
}

TEST(Errors, FormatVerbs) {
  // %d accepts both an int and an unsigned long long, and %% prints one percent sign.
  EXPECT_EQ(errorf("%s|%d|%d|%%", "plain", -5, 1048576ULL).message(), "plain|-5|1048576|%");
  // 4294967296 is 2^32, past any 32-bit int, so %d must print the whole long long value.
  EXPECT_EQ(errorf("kx-ssh: bad agent fd %d", static_cast<long long>(4294967296LL)).message(),
            "kx-ssh: bad agent fd 4294967296");
}

// A type that cannot be made without an argument.
struct Port {
  // The explicit constructor and the lack of a default one show that ErrorOr<Port> never
  // default-constructs its value.
  explicit Port(int n) : number(n) {}
  int number;
};

ErrorOr<Port> parsePort(int n) {
  // The failure path converts an Error into ErrorOr<Port>; the success path below converts a Port.
  if (n <= 0) return errorf("bad port %d", n);
  return Port(n);
}

TEST(ErrorOrTest, HoldsAValueOrAnErrorAndNeedsNoDefaultConstructor) {
  auto good = parsePort(22);
  ASSERT_TRUE(good);
  EXPECT_TRUE(good.ok());
  EXPECT_EQ(good->number, 22);
  EXPECT_EQ((*good).number, 22);
  EXPECT_EQ(good.value().number, 22);
  // error() on an ErrorOr that holds a value returns success.
  EXPECT_FALSE(good.error()) << "a value's error is success";

  auto bad = parsePort(0);
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "bad port 0");
}

TEST(ErrorOrTest, ConvertsFromValuesThatConvertAndKeepsTheErrorRecognisable) {
  // A const char* converts through std::string; the unique_ptr is moved in; a false bool is still
  // a held value.
  const ErrorOr<std::string> text = "literal";
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "literal");
  const ErrorOr<std::unique_ptr<int>> owned = std::make_unique<int>(7);
  ASSERT_TRUE(owned);
  EXPECT_EQ(**owned, 7);
  const ErrorOr<bool> flag = false;
  ASSERT_TRUE(flag) << "a false value is still a value";
  EXPECT_FALSE(*flag);

  // Building an ErrorOr from a wrapping errorf keeps the whole cause chain.
  const ErrorOr<int> failed = errorf("wrapped: %w", ErrSentinel);
  EXPECT_TRUE(errorIs(failed.error(), ErrSentinel));
}

TEST(ErrorOrDeathTest, ReadingTheValueOfAFailureOrMakingOneFromSuccessIsCaught) {
#ifdef NDEBUG
  // The checks are asserts, so in release builds the test is skipped rather than run without them.
  GTEST_SKIP() << "the checks are assertions, active in debug builds only";
#else
  const ErrorOr<int> failed = ErrSentinel;
  // Dereferencing a failed ErrorOr aborts with that text, and so does building an ErrorOr from a
  // success Error.
  EXPECT_DEATH((void)*failed, "value of a failed ErrorOr");
  EXPECT_DEATH((void)ErrorOr<int>(Error()), "success Error");
#endif
}

}  // namespace
}  // namespace sshexec
