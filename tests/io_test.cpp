// Descriptor sources and sinks: a sink takes the whole of the data from a
// slow reader and fails only when the reader is gone; a source waits for a
// slow writer on a non-blocking descriptor.
#include "sshexec/base/io.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "support/posix.h"

namespace sshexec {
namespace {

using kxtest::SmallNonBlockingPipe;

std::string pattern(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

// Reads at most `chunk` bytes at a time with a pause after each, up to
// `limit` bytes or the end of input.
std::string drainSlowly(int fd, std::size_t chunk, std::size_t limit) {
  std::string got;
  std::string buf(chunk, '\0');
  while (got.size() < limit) {
    const ssize_t n = ::read(fd, buf.data(), std::min(chunk, limit - got.size()));
    if (n <= 0) break;
    got.append(buf.data(), static_cast<std::size_t>(n));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return got;
}

TEST(FdSink, TakesEverythingFromASlowlyDrainedNonBlockingPipe) {
  SmallNonBlockingPipe p;
  const std::string data = pattern(256 * 1024);
  std::string got;
  std::thread reader([&] { got = drainSlowly(p.r, 1024, data.size()); });
  FdSink sink(p.w);
  const auto n = sink.write(data);
  ::close(p.w);  // the reader sees the end, whatever was taken
  p.w = -1;
  reader.join();
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, data.size());
  EXPECT_TRUE(got == data) << got.size() << " bytes arrived";
}

TEST(FdSink, AReaderThatIsGoneIsAnError) {
  // The process ignores SIGPIPE; so must this test, to see the error.
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  SmallNonBlockingPipe p;
  const std::string data = pattern(64 * 1024);
  std::string got;
  std::thread reader([&] {
    got = drainSlowly(p.r, 1024, 8192);
    ::close(p.r);
    p.r = -1;
  });
  FdSink sink(p.w);
  const auto n = sink.write(data);
  ::close(p.w);  // the reader sees the end, whatever was taken
  p.w = -1;
  reader.join();
  std::signal(SIGPIPE, previous);
  EXPECT_TRUE(errorIsErrno(n.error(), EPIPE)) << (n ? "took all" : n.error().message());
  EXPECT_EQ(got, data.substr(0, 8192));
}

TEST(FdSource, WaitsForASlowWriterOnANonBlockingDescriptor) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(::write(fds[1], "{}", 2), 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::close(fds[1]);
  });
  FdSource source(fds[0]);
  std::string got;
  char buf[16];
  while (true) {
    const auto n = source.read(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0) break;
    got.append(buf, *n);
  }
  writer.join();
  ::close(fds[0]);
  EXPECT_EQ(got, "{}");
}

TEST(FdSource, AReadOfAnInputThatIsNeverClosedEndsWithTheContext) {
  // Blocking and non-blocking alike: the input is read while it comes, and
  // once the writer pauses for good, the context's end ends the read with
  // its error.
  for (const int flags : {O_CLOEXEC, O_CLOEXEC | O_NONBLOCK}) {
    SCOPED_TRACE(flags & O_NONBLOCK ? "non-blocking" : "blocking");
    int fds[2];
    ASSERT_EQ(::pipe2(fds, flags), 0);
    ASSERT_EQ(::write(fds[1], "{}", 2), 2);
    auto made = Context::withCancel();
    ASSERT_TRUE(made);
    const Context ctx = *made;
    const Error reason = Error::withCauses("caller gave up", {ErrCanceled});
    FdSource source(fds[0], ctx);
    char buf[16];
    const auto first = source.read(buf, sizeof buf);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(std::string(buf, *first), "{}");
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ctx.cancel(reason);
    });
    const auto second = source.read(buf, sizeof buf);
    canceller.join();
    ASSERT_FALSE(second);
    EXPECT_TRUE(errorIs(second.error(), reason)) << second.error().message();
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

}  // namespace
}  // namespace sshexec
