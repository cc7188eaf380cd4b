// Tests of the output budget and the stream writers: the budget's
// arithmetic, one budget shared by both streams and by writers on several
// threads, the capture buffer, and the order in which a write reaches the
// recording, the count and the destination.
#include "sshexec/output/capture.h"

#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sshexec/base/errors.h"
#include "sshexec/base/io.h"
#include "sshexec/base/saturating.h"
#include "sshexec/output/recording.h"
#include "support/memory_recording.h"

namespace sshexec {
namespace {

using kxtest::MemoryRecording;
using kxtest::ScriptedSink;
using kxtest::splitLines;

// Checks how streamWriter splits each write among a recording, a byte destination and an optional
// output cap that several writers can share. Across these tests, Write reports the full length
// offered and n() counts it, while the destination and the recording get only the bytes the cap
// lets through. The cap's truncation flag is set once a byte is dropped. Capture pairs an
// in-memory recording with a scripted destination, and its recorded() closes the recording and
// joins the text of each output line. Further cases cover one cap shared across streams and
// threads, CaptureSink's growth, and failures kept by err().
struct Capture {
  MemoryRecording recording;
  std::shared_ptr<ScriptedSink> buffer = std::make_shared<ScriptedSink>();
  // The bytes of the recording's output lines, decoded.
  std::string recorded() {
    // Closes first, so a partly filled line still held by the recorder reaches the sink before it
    // is read.
    EXPECT_FALSE(recording.rec->close());
    std::string data;
    const auto lines = splitLines(recording.sink->bytes);
    // Starts at index 1, passing over the first line; element 2 of each later JSON array is the
    // written text, appended in order.
    for (std::size_t i = 1; i < lines.size(); ++i) data += nlohmann::json::parse(lines[i])[2].get<std::string>();
    return data;
  }
};

TEST(OutputCapTest, BudgetOfTenWithWritesOfFourSixAndOne) {
  Capture c;
  auto cap = newOutputCap(10);
  streamWriter w("o", c.recording.rec, c.buffer, cap);
  struct Step {
    std::string data;       // one write
    std::string stored;     // the capture buffer afterwards
    bool truncated;         // the budget's flag afterwards
  };
  // Traced: 4 bytes leave 6, then 6 bytes leave 0 with no flag since nothing was dropped, then the
  // 1 byte is dropped whole and sets the flag.
  const Step steps[] = {
      {"abcd", "abcd", false},
      {"efghij", "abcdefghij", false},
      {"k", "abcdefghij", true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.data);
    const auto count = w.Write(s.data);
    ASSERT_TRUE(count) << count.error().message();
    EXPECT_EQ(*count, s.data.size());
    EXPECT_EQ(c.buffer->bytes, s.stored);
    EXPECT_EQ(cap->isTruncated(), s.truncated);
  }
  // n() counts what was offered, 4+6+1 = 11, not the 10 stored.
  EXPECT_EQ(w.n(), 11);
  EXPECT_FALSE(w.err());
  EXPECT_EQ(c.recorded(), "abcdefghij");
}

TEST(OutputCapTest, OneWriteOverTheBudgetIsCut) {
  Capture c;
  auto cap = newOutputCap(10);
  streamWriter w("o", c.recording.rec, c.buffer, cap);
  // The cap grants 10 of 15, so "ABCDE" is dropped, yet the write still reports 15.
  EXPECT_EQ(w.Write("0123456789ABCDE").value(), 15u);
  EXPECT_EQ(c.buffer->bytes, "0123456789");
  EXPECT_TRUE(cap->isTruncated());
  EXPECT_EQ(w.n(), 15);
  EXPECT_EQ(c.recorded(), "0123456789");
}

TEST(OutputCapTest, EmptyWritesChangeNothing) {
  Capture c;
  auto cap = newOutputCap(4);
  streamWriter w("o", c.recording.rec, c.buffer, cap);
  EXPECT_EQ(w.Write("").value(), 0u);
  EXPECT_EQ(w.Write("abcd").value(), 4u);
  EXPECT_EQ(w.Write("").value(), 0u);  // the budget is used up exactly
  EXPECT_FALSE(cap->isTruncated());
  EXPECT_EQ(w.n(), 4);
  // One call only: empty writes never reach the destination.
  EXPECT_EQ(c.buffer->calls, 1);
  // A take of zero or a negative count grants nothing and leaves the flag clear.
  EXPECT_EQ(cap->take(0), 0);
  EXPECT_EQ(cap->take(-5), 0);
  EXPECT_FALSE(cap->isTruncated());
  EXPECT_EQ(c.recorded(), "abcd");
}

TEST(OutputCapTest, ExhaustedBudgetDropsButReportsFullLength) {
  Capture c;
  auto cap = newOutputCap(3);
  streamWriter w("o", c.recording.rec, c.buffer, cap);
  (void)w.Write("abc");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(w.Write("more bytes").value(), 10u);
  EXPECT_EQ(c.buffer->bytes, "abc");
  // Once the budget is spent, dropped writes make no destination call at all.
  EXPECT_EQ(c.buffer->calls, 1);
  EXPECT_TRUE(cap->isTruncated());
  // 3 + 5 × 10 = 53 bytes offered.
  EXPECT_EQ(w.n(), 53);
  EXPECT_EQ(c.recorded(), "abc");
}

TEST(OutputCapTest, BothStreamsShareOneBudget) {
  auto cap = newOutputCap(8388608);
  auto outBuf = std::make_shared<StringSink>();
  auto errBuf = std::make_shared<StringSink>();
  streamWriter out("o", nullptr, outBuf, cap);
  streamWriter err("o", nullptr, errBuf, cap);
  const std::string chunk(5 << 20, 'x');
  (void)out.Write(chunk);
  (void)err.Write(chunk);
  EXPECT_EQ(outBuf->bytes.size(), 5u << 20);
  // The 8 MiB budget lets out keep its whole 5 MiB, leaving 3 MiB (3145728 bytes) for err.
  EXPECT_EQ(errBuf->bytes.size(), 8388608u - (5u << 20));
  EXPECT_TRUE(cap->isTruncated());
  // Each writer counts its full 5 MiB, so the sum is 10 MiB; saturatingAddInt keeps that sum from
  // overflowing int.
  EXPECT_EQ(saturatingAddInt(out.n(), err.n()), 10 << 20);
}

TEST(OutputCapTest, WritersOnSeveralThreadsKeepExactlyTheBudget) {
  constexpr int writerCount = 4;
  constexpr int writeCount = 500;
  constexpr std::size_t chunkBytes = 997;
  // About half of what is offered, and no multiple of a write: some write
  // is cut.
  constexpr std::int64_t budgetBytes = 1'000'003;
  // 4 writers × 500 × 997 = 1,994,000 bytes offered; 1,000,003 is 1003 writes of 997 plus 12
  // bytes, so the write crossing the budget keeps only part.
  auto cap = newOutputCap(budgetBytes);
  std::vector<std::shared_ptr<StringSink>> kept;
  std::vector<std::unique_ptr<streamWriter>> writers;
  for (int i = 0; i < writerCount; ++i) {
    kept.push_back(std::make_shared<StringSink>());
    writers.push_back(std::make_unique<streamWriter>("o", nullptr, kept.back(), cap));
  }
  std::vector<std::thread> running;
  for (auto& w : writers) {
    running.emplace_back([&w] {
      for (int i = 0; i < writeCount; ++i) (void)w->Write(std::string(chunkBytes, 'x'));
    });
  }
  for (auto& t : running) t.join();

  std::int64_t total = 0;
  for (int i = 0; i < writerCount; ++i) {
    total += static_cast<std::int64_t>(kept[static_cast<std::size_t>(i)]->bytes.size());
    EXPECT_EQ(writers[static_cast<std::size_t>(i)]->n(), static_cast<std::int64_t>(writeCount * chunkBytes));
    EXPECT_FALSE(writers[static_cast<std::size_t>(i)]->err());
  }
  // The sinks summing to the budget exactly shows that concurrent takes from the shared cap
  // neither overlap nor lose bytes.
  EXPECT_EQ(total, budgetBytes);
  EXPECT_TRUE(cap->isTruncated());
}

TEST(OutputCapTest, WithoutBudgetEveryByteIsStored) {
  auto buf = std::make_shared<StringSink>();
  // A null cap means no limit, so all 9 MiB are stored.
  streamWriter w("o", nullptr, buf, nullptr);
  const std::string big(9 << 20, 'y');
  EXPECT_EQ(w.Write(big).value(), big.size());
  EXPECT_EQ(buf->bytes.size(), big.size());
  EXPECT_EQ(w.n(), 9 << 20);
}

TEST(CaptureSinkTest, KeepsEveryByteAndStopsMovingOnceLarge) {
  // Output in 32 KiB packets up to the limit and beyond it.
  constexpr std::size_t limitBytes = 3 << 20;
  CaptureSink capture(limitBytes);
  std::string want;
  const char* storage = nullptr;  // where the bytes sit once past the jump
  for (std::size_t i = 0; want.size() < limitBytes + 100000; ++i) {
    const std::string packet(32768, static_cast<char>('a' + i % 26));
    ASSERT_EQ(capture.write(packet).value(), packet.size());
    want += packet;
    // Below captureJumpBytes the buffer may still move; addresses are compared only after that.
    if (want.size() <= captureJumpBytes) continue;
    if (storage == nullptr) storage = capture.bytes.data();
    // Past the limit the buffer may move again, so from there only the final contents are checked.
    if (want.size() <= limitBytes) {
      EXPECT_EQ(capture.bytes.data(), storage) << "moved at " << want.size() << " bytes";
    }
  }
  EXPECT_EQ(capture.bytes, want);
}

TEST(OutputCapTest, DestinationTakingLessIsAShortWrite) {
  auto buf = std::make_shared<ScriptedSink>();
  buf->takeAtMost = 2;
  streamWriter w("o", nullptr, buf, nullptr);
  // The destination takes 2 of 6 bytes, yet Write reports 6; the shortfall shows up in err() as
  // ErrShortWrite.
  EXPECT_EQ(w.Write("abcdef").value(), 6u);
  EXPECT_TRUE(errorIs(w.err(), ErrShortWrite));
  EXPECT_EQ(w.err().message(), "short write");
  buf->failWith = Error::make("later failure");
  (void)w.Write("gh");
  EXPECT_EQ(w.err().message(), "short write") << "only the first failure is kept";
}

TEST(OutputCapTest, RecordingFailureStillReachesTheDestination) {
  Capture c;
  const Error broken = Error::make("recording sink broken");
  c.recording.sink->failWith = broken;
  // A failing recording stops neither the destination nor the count; its error is what err()
  // keeps.
  streamWriter w("o", c.recording.rec, c.buffer, newOutputCap(1 << 20));
  const std::string big(maxCastEventBytes, 'r');  // fills a line, which meets the sink
  EXPECT_EQ(w.Write(big).value(), big.size());
  EXPECT_EQ(w.Write("after").value(), 5u);
  EXPECT_TRUE(errorIs(w.err(), broken));
  EXPECT_EQ(c.buffer->bytes, big + "after");
  EXPECT_EQ(w.n(), static_cast<std::int64_t>(big.size() + 5));
}

// A destination that looks at the other effects of the write it is part of.
class ProbeSink final : public ByteSink {
 public:
  // Runs the probe inside the write, so it sees the writer's state mid-write, then claims every
  // byte.
  ErrorOr<std::size_t> write(std::string_view data) override {
    onWrite();
    return data.size();
  }
  std::function<void()> onWrite;
};

TEST(OutputCapTest, WriteRecordsAndCountsBeforeTheDestination) {
  Capture c;
  auto probe = std::make_shared<ProbeSink>();
  streamWriter w("o", c.recording.rec, probe, newOutputCap(1 << 20));
  std::int64_t countSeen = -1;
  std::size_t recordedSeen = 0;
  probe->onWrite = [&] {
    countSeen = w.n();
    recordedSeen = c.recording.sink->bytes.size();
  };
  // A full line, so the recorder's sink has it before the write returns.
  const std::string line(maxCastEventBytes, 'x');
  EXPECT_EQ(w.Write(line).value(), line.size());
  // n() had already counted the whole write when the destination ran.
  EXPECT_EQ(countSeen, static_cast<std::int64_t>(line.size()));
  EXPECT_GE(recordedSeen, line.size()) << "the destination was written before the recording";
}

}  // namespace
}  // namespace sshexec
