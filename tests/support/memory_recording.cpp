// The in-memory recording fixture.
#include "support/memory_recording.h"

#include <gtest/gtest.h>

namespace kxtest {

// unixSeconds stays at fakeStartUnix. monotonicNanos loads the atomic on every call, so `at` moves
// later readings, and the lambda captures this, so the clock must outlive the recorder.
sshexec::CastClock FakeClock::clock() {
  sshexec::CastClock c;
  c.unixSeconds = [] { return fakeStartUnix; };
  c.monotonicNanos = [this] { return monotonic.load(); };
  return c;
}

// Every call is counted and its size recorded, also a failing one. When failWith is set, it wins
// over takeAtMost. With takeAtMost 3 and "hello", only "hel" is kept and 3 returned.
sshexec::ErrorOr<std::size_t> ScriptedSink::write(std::string_view data) {
  ++calls;
  sizes.push_back(data.size());
  if (failWith) return failWith;
  if (takeAtMost < data.size()) {
    bytes.append(data.substr(0, takeAtMost));
    return takeAtMost;
  }
  bytes.append(data);
  return data.size();
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t lf = text.find('\n', start);
    if (lf == std::string::npos) {
      lines.push_back(text.substr(start));  // an unterminated line shows as a failure below
      break;
    }
    lines.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  return lines;
}

MemoryRecording::MemoryRecording() {
  auto r = sshexec::newCastWriter(sink, 80, 24, clock.clock());
  if (r) {
    rec = *r;
  } else {
    // On failure rec stays null, and the test fails without an exception.
    ADD_FAILURE() << r.error().message();
  }
}

}  // namespace kxtest
