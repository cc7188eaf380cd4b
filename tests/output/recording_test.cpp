// Tests of the session recorder: the exact bytes of recordings, the file
// handling, sticky failures, and replay of a recording by the real asciinema.
#include "sshexec/output/recording.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sshexec/base/errors.h"
#include "sshexec/base/io.h"
#include "sshexec/output/capture.h"
#include "support/child_processes.h"
#include "support/memory_recording.h"
#include "support/scratch_dir.h"

namespace sshexec {
namespace {

using kxtest::FakeClock;
using kxtest::MemoryRecording;
using kxtest::readFile;
using kxtest::ScriptedSink;
using kxtest::splitLines;
using kxtest::writeFile;

// Used as the output budget where the cap must never be what limits a writer.
constexpr std::int64_t maxInt64 = INT64_MAX;
// The exact header a MemoryRecording writes: an 80×24 terminal and the FakeClock's start time as
// the timestamp. Keys appear in alphabetical order, and the line ends in a newline.
const std::string headerLine =
    "{\"env\":{\"TERM\":\"xterm-256color\"},\"height\":24,\"timestamp\":1700000000,\"version\":2,"
    "\"width\":80}\n";

// lstat reports the link itself rather than its target. The mask keeps the permission, setuid,
// setgid and sticky bits. EXPECT is used because ASSERT cannot return from a function with a
// value; on failure `st` stays zeroed and the result is 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Each test gets a fresh scratch directory. `path` builds names inside it.
class CastFileTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return scratch_ / name; }
  kxtest::ScratchDir scratch_;
  // Binds to `scratch_`'s path, so it must stay declared after `scratch_`: members are initialised
  // in declaration order.
  const std::string& dir_ = scratch_.path();
};

// ---- the recording's bytes ----

TEST(CastTest, NoOutputYieldsHeaderAndEchoWrittenAtClose) {
  MemoryRecording m;
  ASSERT_FALSE(m.rec->event("i", commandLine("echo hi")));
  // Zero calls shows the recorder buffers the header and echo line rather than writing them as
  // they are made.
  EXPECT_EQ(m.sink->calls, 0) << "header and echo stay in the buffer until close";
  ASSERT_FALSE(m.rec->close());
  // The input event is stamped 0 because the fake clock has not moved since the recorder was made.
  EXPECT_EQ(m.sink->bytes, headerLine + "[0,\"i\",\"$ echo hi\\r\\n\"]\n");
}

TEST(CastTest, CommandLineIsTheEchoOfTheCommandAsGiven) {
  // The command is echoed verbatim after "$ ", with no quoting added, and CR LF appended. An empty
  // command still yields the prompt and line end.
  EXPECT_EQ(commandLine("ls -la 'a b'"), "$ ls -la 'a b'\r\n");
  EXPECT_EQ(commandLine(""), "$ \r\n");
}

TEST(CastTest, HeaderCarriesSizeAndStartTime) {
  auto sink = std::make_shared<StringSink>();
  FakeClock clock;
  // Arguments are width then height. In the header they appear as height 43 and width 132,
  // following the key order.
  auto rec = newCastWriter(sink, 132, 43, clock.clock());
  ASSERT_TRUE(rec) << rec.error().message();
  ASSERT_FALSE((*rec)->close());
  EXPECT_EQ(sink->bytes,
            "{\"env\":{\"TERM\":\"xterm-256color\"},\"height\":43,\"timestamp\":1700000000,"
            "\"version\":2,\"width\":132}\n");
}

TEST(CastTest, OverlongWriteSplitsIntoFullLineAndRestWithSameTime) {
  MemoryRecording m;
  // 1,500,000,000 ns after the start is written as the time 1.5.
  m.clock.at(1'500'000'000);
  ASSERT_FALSE(m.rec->event("o", std::string(maxCastEventBytes + 100, 'x')));
  ASSERT_FALSE(m.rec->close());
  const auto lines = splitLines(m.sink->bytes);
  // The header plus two event lines: one of exactly `maxCastEventBytes` bytes and one with the 100
  // left over. Both carry the write's time.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "[1.5,\"o\",\"" + std::string(maxCastEventBytes, 'x') + "\"]");
  EXPECT_EQ(lines[2], "[1.5,\"o\",\"" + std::string(100, 'x') + "\"]");
}

TEST(CastTest, AnEventLineCarriesAtMost65536Bytes) {
  // By the literal size, so that a changed bound shows here.
  struct Case {
    std::size_t size;                 // one write of this many bytes
    std::vector<std::size_t> lines;  // the event lines it makes
  };
  // 65535 and 65536 each fit one line. 65537 gives a full line and 1 byte, and 131073 = 2 × 65536
  // + 1 gives two full lines and 1 byte.
  const Case cases[] = {
      {65535, {65535}},
      {65536, {65536}},
      {65537, {65536, 1}},
      {131073, {65536, 65536, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    MemoryRecording m;
    m.clock.at(1'000'000'000);
    ASSERT_FALSE(m.rec->event("o", std::string(c.size, 'x')));
    ASSERT_FALSE(m.rec->close());
    const auto lines = splitLines(m.sink->bytes);
    ASSERT_EQ(lines.size(), 1 + c.lines.size());
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      EXPECT_EQ(lines[1 + i], "[1,\"o\",\"" + std::string(c.lines[i], 'x') + "\"]");
    }
  }
}

TEST(CastTest, OverflowOfAGatheredLineIsStampedWithTheOverflowingCall) {
  MemoryRecording m;
  m.clock.at(1'000'000'000);
  ASSERT_FALSE(m.rec->event("o", std::string(maxCastEventBytes - 100, 'a')));
  m.clock.at(2'000'000'000);
  ASSERT_FALSE(m.rec->event("o", std::string(150, 'b')));  // fills the line, 50 bytes over
  m.clock.at(3'000'000'000);
  ASSERT_FALSE(m.rec->event("o", std::string(maxCastEventBytes - 50, 'c')));  // fills exactly
  m.clock.at(4'000'000'000);
  ASSERT_FALSE(m.rec->event("o", "d"));
  ASSERT_FALSE(m.rec->close());
  const auto lines = splitLines(m.sink->bytes);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "[1,\"o\",\"" + std::string(maxCastEventBytes - 100, 'a') + std::string(100, 'b') + "\"]");
  EXPECT_EQ(lines[2], "[2,\"o\",\"" + std::string(50, 'b') + std::string(maxCastEventBytes - 50, 'c') + "\"]");
  EXPECT_EQ(lines[3], "[4,\"o\",\"d\"]");
}

// One byte short of a full line stays pending. The byte that fills it makes the line go out
// immediately instead of at close.
TEST(CastTest, FullLineIsWrittenTheMomentItFills) {
  MemoryRecording m;
  ASSERT_FALSE(m.rec->event("o", std::string(maxCastEventBytes - 1, 'x')));
  EXPECT_EQ(m.sink->calls, 0);
  ASSERT_FALSE(m.rec->event("o", "y"));
  EXPECT_GT(m.sink->calls, 0) << "a full line goes out before close";
  ASSERT_FALSE(m.rec->close());
  EXPECT_EQ(splitLines(m.sink->bytes).size(), 2u);
}

// 200 lines of about 70 bytes is roughly 14,000 bytes. Before close, every sink call must carry
// exactly one full 4096-byte buffer. Close then flushes the remainder, which is at most 4096
// bytes.
TEST(CastTest, SmallLinesReachTheSinkInFullBuffers) {
  MemoryRecording m;
  // Alternating codes make every call a line of its own, about 70 bytes.
  for (int i = 0; i < 200; ++i) {
    ASSERT_FALSE(m.rec->event(i % 2 ? "o" : "i", std::string(60, static_cast<char>('a' + i % 26))));
  }
  ASSERT_GE(m.sink->sizes.size(), 2u);
  for (std::size_t size : m.sink->sizes) EXPECT_EQ(size, 4096u);
  ASSERT_FALSE(m.rec->close());
  EXPECT_LE(m.sink->sizes.back(), 4096u);
  // The header plus one line per call.
  EXPECT_EQ(splitLines(m.sink->bytes).size(), 201u);
}

// Gathered output keeps the time of its first call, here 0.2 s. The empty write at t=4 neither
// adds a line nor restamps the pending one.
TEST(CastTest, OutputGathersIntoOneLineStampedWithItsFirstCall) {
  MemoryRecording m;
  m.clock.at(200'000'000);
  ASSERT_FALSE(m.rec->event("o", "first "));
  m.clock.at(3'000'000'000);
  ASSERT_FALSE(m.rec->event("o", "second"));
  m.clock.at(4'000'000'000);
  ASSERT_FALSE(m.rec->event("o", ""));  // creates nothing
  ASSERT_FALSE(m.rec->close());
  EXPECT_EQ(m.sink->bytes, headerLine + "[0.2,\"o\",\"first second\"]\n");
}

// Switching from "i" to "o" ends the pending input line, and the output line takes the time of its
// own first call.
TEST(CastTest, ChangeOfCodeStartsANewLine) {
  MemoryRecording m;
  ASSERT_FALSE(m.rec->event("i", "$ x\r\n"));
  m.clock.at(1'000'000'000);
  ASSERT_FALSE(m.rec->event("o", "out"));
  ASSERT_FALSE(m.rec->close());
  EXPECT_EQ(m.sink->bytes, headerLine + "[0,\"i\",\"$ x\\r\\n\"]\n[1,\"o\",\"out\"]\n");
}

TEST(CastTest, AlternatingStreamsMergeIntoOneOutputLine) {
  MemoryRecording m;
  // Both writers use code "o", with no copy sink and no budget. Their writes therefore join the
  // same pending line, since only a change of code ends it.
  streamWriter out("o", m.rec, nullptr, nullptr);
  streamWriter err("o", m.rec, nullptr, nullptr);
  (void)out.Write("out1 ");
  (void)err.Write("err1 ");
  (void)out.Write("out2 ");
  (void)err.Write("err2");
  ASSERT_FALSE(m.rec->close());
  EXPECT_EQ(m.sink->bytes, headerLine + "[0,\"o\",\"out1 err1 out2 err2\"]\n");
}

TEST(CastTest, ConcurrentWritersNeverInterleaveWithinAWrite) {
  MemoryRecording m;
  // The same budget is shared by both writers, and it is set high enough never to stop them.
  auto cap = newOutputCap(maxInt64);
  auto outBuf = std::make_shared<StringSink>();
  auto errBuf = std::make_shared<StringSink>();
  streamWriter out("o", m.rec, outBuf, cap);
  streamWriter err("o", m.rec, errBuf, cap);
  constexpr int writeCount = 2000;
  // Because 97 does not divide 65536, chunks are cut across event lines. The check below therefore
  // joins every line's data before looking at chunks.
  constexpr std::size_t chunkBytes = 97;  // not a divisor of the line size
  auto run = [](streamWriter& w, char mark) {
    for (int i = 0; i < writeCount; ++i) (void)w.Write(std::string(chunkBytes, mark));
  };
  std::thread a(run, std::ref(out), 'a');
  std::thread b(run, std::ref(err), 'b');
  a.join();
  b.join();
  ASSERT_FALSE(m.rec->close());

  std::string recorded;
  const auto lines = splitLines(m.sink->bytes);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto event = nlohmann::json::parse(lines[i]);
    ASSERT_EQ(event[1], "o");
    const std::string data = event[2];
    EXPECT_LE(data.size(), maxCastEventBytes);
    recorded += data;
  }
  ASSERT_EQ(recorded.size(), 2 * writeCount * chunkBytes);
  // Each 97-byte slice taken at multiples of 97 must be a single letter. This holds only if every
  // Write was appended whole, with no bytes of the other thread inside it.
  for (std::size_t at = 0; at < recorded.size(); at += chunkBytes) {
    ASSERT_EQ(recorded.substr(at, chunkBytes), std::string(chunkBytes, recorded[at])) << "at " << at;
  }
  EXPECT_EQ(outBuf->bytes, std::string(writeCount * chunkBytes, 'a'));
  EXPECT_EQ(errBuf->bytes, std::string(writeCount * chunkBytes, 'b'));
  // `n` counts the bytes that passed through this one writer, not the shared total.
  EXPECT_EQ(out.n(), static_cast<std::int64_t>(writeCount * chunkBytes));
  EXPECT_FALSE(out.err());
  EXPECT_FALSE(err.err());
}

TEST(CastTest, CharacterStraddlingLineBoundaryBecomesReplacementPerByte) {
  MemoryRecording m;
  // The three bytes of U+20AC: the first ends the full line, the other two
  // begin the next.
  ASSERT_FALSE(m.rec->event("o", std::string(maxCastEventBytes - 1, 'x') + "\xE2\x82\xAC" + "y"));
  ASSERT_FALSE(m.rec->close());
  const auto lines = splitLines(m.sink->bytes);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "[0,\"o\",\"" + std::string(maxCastEventBytes - 1, 'x') + "\\ufffd\"]");
  EXPECT_EQ(lines[2], "[0,\"o\",\"\\ufffd\\ufffdy\"]");
}

TEST(CastTest, StringsAreEscapedExactly) {
  struct Case {
    std::string data;  // bytes recorded
    std::string json;  // the string as it must appear in the line
  };
  const Case cases[] = {
      {"<b> & </b>", "\\u003cb\\u003e \\u0026 \\u003c/b\\u003e"},
      {"\x1b[1;31mred\x1b[0m\r\n", "\\u001b[1;31mred\\u001b[0m\\r\\n"},
      {"q\"b\\s/", "q\\\"b\\\\s/"},
      {std::string("\b\f\t\x01\x1f\x7f\0", 7), "\\b\\f\\t\\u0001\\u001f\x7f\\u0000"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", "\\u2028|\\u2029"},
      {"h\xC3\xA9llo \xE4\xB8\x96 \xF0\x9F\x98\x80", "h\xC3\xA9llo \xE4\xB8\x96 \xF0\x9F\x98\x80"},
      // stray continuation, overlong form, encoded surrogate, truncated lead
      {"\x80|\xC0\xAF|\xED\xA0\x80|\xF0\x9F", "\\ufffd|\\ufffd\\ufffd|\\ufffd\\ufffd\\ufffd|\\ufffd\\ufffd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    MemoryRecording m;
    ASSERT_FALSE(m.rec->event("o", c.data));
    ASSERT_FALSE(m.rec->close());
    EXPECT_EQ(m.sink->bytes, headerLine + "[0,\"o\",\"" + c.json + "\"]\n");
  }
}

TEST(CastTest, EventTimesComeFromTheMonotonicClockInSeconds) {
  struct Case {
    std::int64_t nanos;  // elapsed since the start
    const char* at;      // as written
  };
  // Times are nanoseconds divided by 1e9 in their shortest form. Whole seconds have no decimal
  // point, so 3e9 ns is "3". Very small values switch to exponent form: 500 ns is "5e-7" and 150
  // ns is "1.5e-7".
  const Case cases[] = {
      {0, "0"},       {3'000'000'000, "3"},     {1'000, "0.000001"},
      {500, "5e-7"},  {150, "1.5e-7"},          {123'456'000'000, "123.456"},
  };
  MemoryRecording m;
  std::string expected = headerLine;
  bool input = false;
  for (const Case& c : cases) {
    // Alternating codes make every call begin its own line.
    const char* code = input ? "i" : "o";
    input = !input;
    m.clock.at(c.nanos);
    ASSERT_FALSE(m.rec->event(code, "x"));
    // The expected text is built alongside each call, one line per call.
    expected += std::string("[") + c.at + ",\"" + code + "\",\"x\"]\n";
  }
  ASSERT_FALSE(m.rec->close());
  EXPECT_EQ(m.sink->bytes, expected);
}

// ---- failures and the end of a recording ----

TEST(CastTest, FailedLineWriteIsStickyAndReportedAgainByClose) {
  MemoryRecording m;
  const Error diskFull = Error::make("write /r.cast: no space left on device");
  m.sink->failWith = diskFull;
  ASSERT_FALSE(m.rec->event("i", commandLine("cmd")));
  // The full line overflows the buffer, which meets the failing sink.
  Error err = m.rec->event("o", std::string(maxCastEventBytes + 10, 'x'));
  ASSERT_TRUE(errorIs(err, diskFull)) << err.message();
  // The sink call count is taken at the failure. It must not grow afterwards.
  const int calls = m.sink->calls;

  Error later = m.rec->event("o", "more");
  EXPECT_TRUE(errorIs(later, diskFull));
  EXPECT_EQ(later.message(), diskFull.message());
  // Even an empty event, which would create nothing, reports the stored error.
  Error empty = m.rec->event("o", "");
  EXPECT_TRUE(errorIs(empty, diskFull));
  EXPECT_EQ(m.sink->calls, calls) << "nothing is written after the failure";

  Error closeErr = m.rec->close();
  EXPECT_TRUE(errorIs(closeErr, diskFull));
  // Close reports the same error twice, joined by a newline, and makes no further sink call.
  EXPECT_EQ(closeErr.message(), diskFull.message() + "\n" + diskFull.message());
  EXPECT_EQ(m.sink->calls, calls);
}

TEST(CastTest, FlushFailureAtCloseIsReported) {
  MemoryRecording m;
  const Error broken = Error::make("broken pipe");
  m.sink->failWith = broken;
  // A small event stays buffered, so only the flush at close meets the failing sink.
  ASSERT_FALSE(m.rec->event("o", "small"));
  // The pending line enters the buffer; only the flush meets the sink.
  Error err = m.rec->close();
  EXPECT_TRUE(errorIs(err, broken));
  EXPECT_EQ(err.message(), "broken pipe");
}

TEST(CastTest, SinkTakingLessIsAShortWrite) {
  MemoryRecording m;
  // The sink accepts at most 10 bytes per call. The recorder reports that as ErrShortWrite instead
  // of retrying the rest.
  m.sink->takeAtMost = 10;
  ASSERT_FALSE(m.rec->event("o", "output"));
  Error err = m.rec->close();
  EXPECT_TRUE(errorIs(err, ErrShortWrite));
  EXPECT_EQ(err.message(), "short write");
  EXPECT_EQ(m.sink->bytes, headerLine.substr(0, 10));
}

TEST(CastTest, LateEventsAfterCloseTouchNothing) {
  MemoryRecording m;
  ASSERT_FALSE(m.rec->event("i", commandLine("sleep 60")));
  ASSERT_FALSE(m.rec->close());
  const std::string written = m.sink->bytes;
  const int calls = m.sink->calls;

  streamWriter late("o", m.rec, nullptr, nullptr);
  // After close, Write still reports every byte as taken. The failure is kept in the writer's
  // `err` instead.
  EXPECT_EQ(late.Write(std::string(maxCastEventBytes * 2, 'z')).value(), maxCastEventBytes * 2);
  EXPECT_TRUE(errorIs(late.err(), ErrCastClosed));
  Error err = m.rec->event("o", "late");
  EXPECT_TRUE(errorIs(err, ErrCastClosed));
  EXPECT_EQ(err.message(), "sshexec: recording already closed");
  EXPECT_EQ(m.sink->bytes, written);
  EXPECT_EQ(m.sink->calls, calls);
}

TEST(CastTest, OutputTaskOutlivingCloseNeverReachesTheSink) {
  MemoryRecording m;
  ASSERT_FALSE(m.rec->event("i", commandLine("yes")));
  // Shared ownership lets the thread keep the writer, and through it the recorder, alive past
  // close.
  auto writer = std::make_shared<streamWriter>("o", m.rec, nullptr, nullptr);
  std::atomic<int> writes{0};
  std::atomic<bool> stop{false};
  // Shares the writer, and through it the recorder, as an output task of a
  // timed-out command does.
  std::thread task([writer, &writes, &stop] {
    while (!stop) {
      (void)writer->Write(std::string(1000, 'y'));
      ++writes;
    }
  });
  while (writes < 200) std::this_thread::yield();
  ASSERT_FALSE(m.rec->close());
  const std::string atClose = m.sink->bytes;
  const int seen = writes;
  while (writes < seen + 200) std::this_thread::yield();
  stop = true;
  task.join();

  EXPECT_EQ(m.sink->bytes, atClose);
  EXPECT_TRUE(errorIs(writer->err(), ErrCastClosed));
  const auto lines = splitLines(atClose);
  // The header, the echo line and at least one output line.
  ASSERT_GE(lines.size(), 3u);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    // Each line parses as JSON, so close never cuts a line part way through.
    EXPECT_TRUE(nlohmann::json::accept(lines[i])) << "line " << i;
  }
  EXPECT_EQ(atClose.back(), '\n');
}

TEST(CastTest, AbsentSinkIsRefused) {
  // Called without a clock, so the factory must supply a default. Both factories refuse a null
  // sink with the same message.
  auto rec = newCastWriter(nullptr, 80, 24);
  EXPECT_FALSE(rec);
  EXPECT_EQ(rec.error().message(), "sshexec: recording sink is absent");
  auto inMemory = newCastInMemory(nullptr, 80, 24);
  EXPECT_FALSE(inMemory);
  EXPECT_EQ(inMemory.error().message(), "sshexec: recording sink is absent");
}


// ---- the recording kept in memory ----

TEST(CastMemoryTest, ProducesExactlyWhatAPlainSinkReceives) {
  // The same calls, at the same clock readings, into a recorder over a
  // plain sink and one over a CastMemory.
  struct Call {
    std::int64_t atNanos;  // the clock reading of the call
    std::string code;
    std::string data;
  };
  // The euro sign's three bytes are cut by a full line, and the HTML-special bytes that follow
  // must be escaped the same way by both recorders.
  const std::string straddling = std::string(maxCastEventBytes - 1, 'a') + "\xe2\x82\xac" + "<&>";
  const std::vector<Call> calls = {
      {0, "i", commandLine("printf '\\033[1m%s' \"$x\"")},
      {1'250'000, "o", std::string("\x00\x1b[0m\r\n\t\"\\", 9) + "\xff\xe2\x80\xa8"},
      {2'000'000'000, "o", straddling},                                   // a character cut by a full line
      {3'000'000'000, "o", std::string(2 * maxCastEventBytes + 7, '\0')},  // full lines taken over
      {3'500'000'000, "i", "typed"},                                      // another code ends the line
      {4'000'000'000, "o", std::string(maxCastEventBytes, 'z')},          // fills a line exactly
      {5'000'000'000, "o", ""},
  };
  // Runs the same calls at the same clock readings against whichever recorder `start` builds. Each
  // run gets its own FakeClock, so both runs see identical times.
  const auto record = [&](const std::function<ErrorOr<std::shared_ptr<cast>>(CastClock)>& start) {
    FakeClock clock;
    auto rec = start(clock.clock());
    ASSERT_TRUE(rec) << rec.error().message();
    for (const Call& c : calls) {
      clock.at(c.atNanos);
      ASSERT_FALSE((*rec)->event(c.code, c.data));
    }
    ASSERT_FALSE((*rec)->close());
  };
  auto plain = std::make_shared<StringSink>();
  auto memory = std::make_shared<CastMemory>();
  record([&](CastClock clock) { return newCastWriter(plain, 80, 24, std::move(clock)); });
  record([&](CastClock clock) { return newCastInMemory(memory, 80, 24, std::move(clock)); });
  EXPECT_EQ(splitLines(plain->bytes).size(), 8u);
  EXPECT_EQ(memory->bytes(), plain->bytes);
  std::size_t pieces = 0;
  // `produce` hands over the recording in pieces, none of them empty.
  memory->produce([&pieces](std::string_view piece) {
    EXPECT_FALSE(piece.empty());
    ++pieces;
  });
  EXPECT_EQ(pieces, 8u) << "the header and one piece per event line";
}

TEST(CastMemoryTest, KeepsBytesWrittenAsASink) {
  CastMemory memory;
  EXPECT_TRUE(memory.empty());
  // `write` returns a true value on success, an empty write included. `empty` turns false only
  // once bytes are held.
  ASSERT_TRUE(memory.write("ab"));
  ASSERT_TRUE(memory.write(""));
  ASSERT_TRUE(memory.write(std::string(10000, 'c')));
  EXPECT_FALSE(memory.empty());
  EXPECT_EQ(memory.bytes(), "ab" + std::string(10000, 'c'));
}
// ---- the recording file ----

TEST_F(CastFileTest, ExistingFileBecomesPrivateAndHoldsOnlyTheNewRecording) {
  const std::string file = path("session.cast");
  // An old, larger, world-readable file is placed first, to show it is truncated and made private.
  writeFile(file, std::string(100000, 'o') + "old recording\n", 0644);
  FakeClock clock;
  auto rec = newCast(file, 80, 24, clock.clock());
  ASSERT_TRUE(rec) << rec.error().message();
  // The mode is already 0600 right after open, before any event or close.
  EXPECT_EQ(modeOf(file), 0600u);
  ASSERT_FALSE((*rec)->event("i", commandLine("true")));
  ASSERT_FALSE((*rec)->close());
  EXPECT_EQ(readFile(file), headerLine + "[0,\"i\",\"$ true\\r\\n\"]\n");
  EXPECT_EQ(modeOf(file), 0600u);
}

TEST_F(CastFileTest, MissingDirectoriesAreCreatedPrivate) {
  const std::string file = path("a/b/c.cast");
  auto rec = newCast(file, 80, 24);
  ASSERT_TRUE(rec) << rec.error().message();
  ASSERT_FALSE((*rec)->close());
  // Each directory created along the way gets mode 0700.
  EXPECT_EQ(modeOf(path("a")), 0700u);
  EXPECT_EQ(modeOf(path("a/b")), 0700u);
  EXPECT_EQ(modeOf(file), 0600u);
  // With no events, the file holds only the header line.
  EXPECT_EQ(splitLines(readFile(file)).size(), 1u);
}

TEST_F(CastFileTest, DirectoryCreationFailureIsReturnedUnchanged) {
  writeFile(path("plain"), "x", 0600);
  auto rec = newCast(path("plain/sub/r.cast"), 80, 24);
  EXPECT_FALSE(rec);
  // A regular file in the middle of the path makes the directory step fail. The message names that
  // component, and the errno ENOTDIR is kept.
  EXPECT_EQ(rec.error().message(), "mkdir " + path("plain") + ": not a directory");
  EXPECT_TRUE(errorIsErrno(rec.error(), ENOTDIR));
}

TEST_F(CastFileTest, SymbolicLinkIsRefusedAndLeftAlone) {
  const std::string target = path("target");
  const std::string link = path("r.cast");
  writeFile(target, "precious", 0644);
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  auto rec = newCast(link, 80, 24);
  EXPECT_FALSE(rec);
  // The open fails with ELOOP rather than following the link. The target keeps its contents and
  // mode, and the link itself is not removed.
  EXPECT_EQ(rec.error().message(), "sshexec: open \"" + link + "\": too many levels of symbolic links");
  EXPECT_TRUE(errorIsErrno(rec.error(), ELOOP));
  EXPECT_EQ(readFile(target), "precious");
  EXPECT_EQ(modeOf(target), 0644u);
  EXPECT_TRUE(std::filesystem::is_symlink(link));
}

TEST_F(CastFileTest, HardLinkedFileIsRefusedAndLeftAlone) {
  const std::string file = path("r.cast");
  writeFile(file, "precious", 0644);
  ASSERT_EQ(::link(file.c_str(), path("second").c_str()), 0);
  auto rec = newCast(file, 80, 24);
  EXPECT_FALSE(rec);
  // A file with a second hard link is refused before any truncation or mode change.
  EXPECT_EQ(rec.error().message(), "sshexec: \"" + file + "\" has 2 links; refusing hardlink");
  EXPECT_EQ(readFile(file), "precious");
  EXPECT_EQ(modeOf(file), 0644u);
}

TEST_F(CastFileTest, FileOfAnotherUserFailsAtModeChangeUntouched) {
  // Becoming another user requires root, so the test is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // 0755 lets the unprivileged child reach the file inside the scratch directory.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  const std::string file = path("r.cast");
  writeFile(file, "root's", 0666);  // writable by the other user, owned by root

  const auto outcomes = kxtest::runChildren(1, 0, [&file](int, kxtest::ChildGates&) -> std::string {
    // The group must be changed first, because after setuid the process no longer has the right to
    // call setgid.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return "cannot become another user";
    auto rec = newCast(file, 80, 24);
    return rec ? "a recorder came back" : rec.error().message();
  });
  ASSERT_EQ(outcomes.size(), 1u);
  ASSERT_TRUE(outcomes[0].exited) << outcomes[0].output;
  // The file is writable by the child but owned by root, so only chmod fails. The unchanged
  // contents show that truncation comes after the mode change.
  EXPECT_EQ(outcomes[0].output, "chmod " + file + ": operation not permitted");
  EXPECT_EQ(readFile(file), "root's");
  EXPECT_EQ(modeOf(file), 0666u);
}

TEST_F(CastFileTest, SecondCloseClosesNoDescriptorAgain) {
  const std::string file = path("r.cast");
  auto rec = newCast(file, 80, 24);
  ASSERT_TRUE(rec) << rec.error().message();
  ASSERT_FALSE((*rec)->close());
  // Likely reuses the number the recording had.
  const int other = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  Error again = (*rec)->close();
  EXPECT_EQ(again.message(), "close " + file + ": file already closed");
  // A still-valid descriptor with FD_CLOEXEC shows that the second close did not close the reused
  // number.
  EXPECT_EQ(::fcntl(other, F_GETFD), FD_CLOEXEC) << "someone else's descriptor was closed";
  ::close(other);
  EXPECT_TRUE(errorIs((*rec)->event("o", "late"), ErrCastClosed));
  // After the second close, the file still holds only the header.
  EXPECT_EQ(splitLines(readFile(file)).size(), 1u);
}

// ---- replay by the real asciinema ----

struct ChildOutput {
  std::string out;
  // Stays -1 if the terminal or pipe could not be made, since no child is then started.
  int status = -1;
};

// Runs argv with a new pseudo-terminal as its controlling terminal and
// standard input (asciinema opens /dev/tty), its standard output captured
// through a pipe, and a private HOME. Bounded: the child is killed after a
// minute.
ChildOutput runWithTerminal(const std::vector<std::string>& argv, const std::string& home) {
  ChildOutput result;
  int master = -1, slave = -1;
  // On failure, an empty output and status -1 are returned without forking.
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return result;
  int out[2];
  // O_CLOEXEC keeps the pipe ends out of the exec'd program. dup2 clears the flag on the copies
  // made at 0 to 2.
  if (::pipe2(out, O_CLOEXEC) != 0) return result;

  // A fixed environment: a UTF-8 locale and I/O encoding make Python decode and print the
  // recording as UTF-8, and PATH has only the system directories.
  std::vector<std::string> envStrings = {"HOME=" + home, "PATH=/usr/bin:/bin", "PYTHONIOENCODING=utf-8",
                                         "LC_ALL=C.UTF-8", "TERM=xterm-256color"};
  std::vector<char*> args, env;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : envStrings) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, 0);
    ::dup2(out[1], 1);
    ::dup2(slave, 2);
    ::execve(args[0], args.data(), env.data());
    ::_exit(127);
  }
  ::close(slave);
  ::close(out[1]);
  // Shared by both streams. Terminal reads are discarded, and pipe reads are appended to the
  // result.
  char buf[65536];
  // Set to -1 once the terminal hangs up. poll ignores a negative descriptor, so the loop then
  // waits only on the pipe.
  int terminal = master;
  for (;;) {
    pollfd fds[2] = {{out[0], POLLIN, 0}, {terminal, POLLIN, 0}};
    // Sixty seconds with no activity on either descriptor counts as hung, so the child is killed.
    if (::poll(fds, 2, 60000) <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    // Draining the terminal keeps the child from blocking once the pseudo-terminal's buffer fills.
    if (fds[1].revents & POLLIN) {
      // Drain whatever reaches the terminal; a hung-up terminal is ignored.
      if (::read(master, buf, sizeof buf) <= 0) terminal = -1;
    } else if (fds[1].revents & (POLLHUP | POLLERR)) {
      terminal = -1;
    }
    // A hang-up on the pipe still has to be read: the read returns 0 once every writer has gone,
    // which ends the loop.
    if (fds[0].revents & (POLLIN | POLLHUP)) {
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      result.out.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(out[0]);
  ::waitpid(pid, &result.status, 0);
  ::close(master);
  // Returned only after waitpid, so `status` is the child's real exit status.
  return result;
}

TEST_F(CastFileTest, AsciinemaReplaysTheEchoAndTheOutputExactly) {
  // Skipped unless the asciinema program is present at its system path.
  if (::access("/usr/bin/asciinema", X_OK) != 0) GTEST_SKIP() << "asciinema is not installed";
  // Output with colours, HTML-special bytes, line separators, CR LF, several
  // scripts and an invalid byte, long enough to span several lines; the line
  // boundaries fall inside the ASCII filler.
  const std::string rich =
      "\x1b[1;32mok\x1b[0m <a href=\"x\">&amp;</a>\r\n"
      "caf\xC3\xA9 \xE4\xB8\x96\xE7\x95\x8C \xF0\x9F\x9A\x80 \xE2\x94\x80\xE2\x94\x82 \xE2\x80\xA8 tab\there\\\r\n";
  std::string filler;
  while (filler.size() < 3 * maxCastEventBytes) filler += "\x1b[34mbuild\x1b[0m step 42 done\r\n";
  const std::string tail = "bad byte \xFF end\r\n";
  const std::string cmd = "make \"all\" && echo <done>";

  const std::string file = path("replay.cast");
  auto rec = newCast(file, 80, 24);
  ASSERT_TRUE(rec) << rec.error().message();
  ASSERT_FALSE((*rec)->event("i", commandLine(cmd)));
  // 8 MiB is far above the output's size, so the budget drops nothing.
  auto cap = newOutputCap(8388608);
  // Two writers share code "o", so their alternating writes form one continuous output stream.
  streamWriter out("o", *rec, nullptr, cap);
  streamWriter errs("o", *rec, nullptr, cap);
  (void)out.Write(rich);
  (void)errs.Write(filler.substr(0, 1000));
  (void)out.Write(filler.substr(1000));
  (void)errs.Write(tail);
  ASSERT_FALSE((*rec)->close());

  const std::string output = rich + filler + tail;
  // asciinema decodes the invalid byte's \ufffd as U+REPLACEMENT CHARACTER.
  std::string replayed = output;
  replayed.replace(replayed.find('\xFF'), 1, "\xEF\xBF\xBD");

  // HOME is the scratch directory, so no configuration of the person running the tests is used.
  const ChildOutput cat = runWithTerminal({"/usr/bin/asciinema", "cat", file}, dir_);
  ASSERT_TRUE(WIFEXITED(cat.status) && WEXITSTATUS(cat.status) == 0) << cat.status;
  EXPECT_TRUE(cat.out == replayed) << "asciinema cat gave " << cat.out.size() << " bytes, expected "
                                   << replayed.size();

  // `cat` plays output events only; asciinema's own reader shows every event.
  const ChildOutput all = runWithTerminal(
      {"/usr/bin/python3", "-c",
       "import sys\n"
       "from asciinema import asciicast\n"
       "with asciicast.open_from_url(sys.argv[1]) as a:\n"
       "    for _, code, data in a.events():\n"
       "        sys.stdout.write(code + ':' + data + '\\x00')\n",
       file},
      dir_);
  ASSERT_TRUE(WIFEXITED(all.status) && WEXITSTATUS(all.status) == 0) << all.status;
  std::string echoAndOutput;
  std::size_t start = 0;
  int events = 0;
  // Each event printed by the Python script ends in NUL, so the loop cuts at every NUL.
  for (std::size_t nul; (nul = all.out.find('\0', start)) != std::string::npos; start = nul + 1) {
    const std::string event = all.out.substr(start, nul - start);
    EXPECT_EQ(event.substr(0, 2), events == 0 ? "i:" : "o:");
    echoAndOutput += event.substr(2);
    ++events;
  }
  // One echo event, plus the continuous output cut into full lines: the output's size divided by
  // the line size, rounded up.
  EXPECT_EQ(events, 1 + static_cast<int>((output.size() + maxCastEventBytes - 1) / maxCastEventBytes));
  EXPECT_TRUE(echoAndOutput == commandLine(cmd) + replayed);
}

// ---- the output budget and the stream writers ----

// The three sinks of a writer under test.
}  // namespace
}  // namespace sshexec
