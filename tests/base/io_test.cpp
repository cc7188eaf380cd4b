// Descriptor sources and sinks: a sink takes the whole of the data from a
// slow reader and fails only when the reader is gone; a source waits for a
// slow writer on a non-blocking descriptor; a bounded read stops at its
// buffer's end and counts the bytes it read before a failure. The buffered
// writer: what its sink is handed, and its sticky first failure.
#include "sshexec/base/io.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

// Hands out `data` in pieces of at most `piece` bytes, then fails with EIO
// if `failAtEnd`, else reports the end of input. Records every size asked for.
class PieceSource final : public ByteSource {
 public:
  PieceSource(std::string_view data, std::size_t piece, bool failAtEnd)
      : data_(data), piece_(piece), failAtEnd_(failAtEnd) {}
  ErrorOr<std::size_t> read(char* buf, std::size_t size) override {
    asked.push_back(size);
    const std::size_t n = std::min({size, piece_, data_.size()});
    if (n == 0 && failAtEnd_) return Error::fromErrno(EIO);
    data_.copy(buf, n);
    data_.remove_prefix(n);
    return n;
  }
  std::vector<std::size_t> asked;

 private:
  std::string_view data_;
  std::size_t piece_;
  bool failAtEnd_;
};

TEST(ReadAtMost, FillsTheBufferAcrossShortReadsAndAsksForNoMoreThanTheRoomLeft) {
  struct Case {
    std::size_t input;                   // bytes the source holds
    bool failAtEnd;                      // the source fails instead of ending
    std::size_t wantSize;                // bytes read
    std::vector<std::size_t> wantAsked;  // sizes the source was asked for
  };
  const Case cases[] = {
      {3, false, 3, {8, 5}},     // the input ends first
      {8, false, 8, {8, 5, 2}},  // exactly full: not asked again
      {20, false, 8, {8, 5, 2}}, // longer: read no further than the buffer
      {4, true, 4, {8, 5, 4}},   // the bytes before a failure are counted
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.input << " bytes, failAtEnd " << c.failAtEnd);
    const std::string data = pattern(c.input);
    PieceSource source(data, 3, c.failAtEnd);
    std::string buf(8, '\0');
    const BoundedRead got = readAtMost(source, buf);
    EXPECT_EQ(got.size, c.wantSize);
    EXPECT_EQ(source.asked, c.wantAsked);
    EXPECT_EQ(buf.substr(0, got.size), data.substr(0, c.wantSize));
    if (c.failAtEnd) {
      EXPECT_EQ(got.err.message(), Error::fromErrno(EIO).message());
    } else {
      EXPECT_FALSE(got.err) << got.err.message();
    }
  }
}

// ---- Buffered writing ----

// A sink that notes what it is offered and takes what the test says.
class TallySink final : public ByteSink {
 public:
  ErrorOr<std::size_t> write(std::string_view data) override {
    offered.emplace_back(data);
    if (failWith) return failWith;
    const std::size_t taken = reported == SIZE_MAX ? data.size() : reported;
    bytes.append(data.substr(0, std::min(taken, data.size())));
    return taken;
  }

  std::vector<std::string> offered;  // each call's data
  std::string bytes;                 // what it took
  Error failWith;                    // when set, every call fails with it
  std::size_t reported = SIZE_MAX;   // the count each call reports; SIZE_MAX: all it was offered
};

TEST(BufferedWriter, HandsTheSinkFullBuffersAndLargeWritesIntoAnEmptyOneWhole) {
  auto sink = std::make_shared<TallySink>();
  BufferedWriter w(sink, 8);
  ASSERT_FALSE(w.write("abc"));
  EXPECT_TRUE(sink->offered.empty());
  ASSERT_FALSE(w.write("defghij"));  // fills the buffer, which goes; "ij" stays
  EXPECT_EQ(sink->offered.size(), 1u);
  ASSERT_FALSE(w.flush());
  ASSERT_FALSE(w.write(pattern(20)));  // larger than the buffer, into an empty one
  ASSERT_FALSE(w.flush());             // nothing left to hand on
  EXPECT_EQ(sink->offered, (std::vector<std::string>{"abcdefgh", "ij", pattern(20)}));
  EXPECT_EQ(sink->bytes, "abcdefghij" + pattern(20));
}

TEST(BufferedWriter, TheSinksFirstFailureIsStickyAndTouchesNothingAfterIt) {
  const Error broken = Error::make("broken pipe");
  struct Case {
    const char* name;
    Error failWith;           // the sink's failure, if any
    std::size_t reported;     // else the count it reports
    std::string_view data;    // written, then flushed
    std::string wantMessage;  // of the write or flush that meets the sink
    std::string wantTaken;    // what the sink took
  };
  const Case cases[] = {
      {"sink fails", broken, SIZE_MAX, "abc", "broken pipe", ""},
      {"takes less", Error(), 2, "abc", "short write", "ab"},
      {"claims more", Error(), 4, "abc", "invalid write result", "abc"},
      {"takes nothing from a large write", Error(), 0, "0123456789", "short write", ""},
      {"claims more of a large write", Error(), 11, "0123456789", "invalid write result", "0123456789"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<TallySink>();
    sink->failWith = c.failWith;
    sink->reported = c.reported;
    BufferedWriter w(sink, 8);
    Error first = w.write(c.data);
    if (!first) first = w.flush();
    EXPECT_EQ(first.message(), c.wantMessage);
    EXPECT_EQ(sink->bytes, c.wantTaken);
    const std::size_t calls = sink->offered.size();
    EXPECT_EQ(calls, 1u);
    // Sticky: the same failure again, and the sink is not called again.
    EXPECT_EQ(w.write("more").message(), c.wantMessage);
    EXPECT_EQ(w.write(pattern(20)).message(), c.wantMessage);
    EXPECT_EQ(w.flush().message(), c.wantMessage);
    EXPECT_EQ(sink->offered.size(), calls);
  }
  // The failure is the sink's own value or the io one, recognisable as such.
  auto sink = std::make_shared<TallySink>();
  sink->reported = 1;
  BufferedWriter w(sink, 8);
  ASSERT_FALSE(w.write("abc"));
  EXPECT_TRUE(errorIs(w.flush(), ErrShortWrite));
}

}  // namespace
}  // namespace sshexec
