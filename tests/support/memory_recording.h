// A recorder over an in-memory sink with a clock the test sets, and the sink
// it writes to: the fixture of the recording and capture tests.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sshexec/base/errors.h"
#include "sshexec/base/io.h"
#include "sshexec/output/recording.h"

namespace kxtest {

// The wall-clock start every fake clock reports, in Unix seconds.
inline constexpr std::int64_t fakeStartUnix = 1700000000;

// A clock whose readings the test sets. Shared with the recorder through
// the lambdas, so it outlives any recorder that uses it.
struct FakeClock {
  std::atomic<std::int64_t> monotonic{5'000'000'000};  // arbitrary origin
  sshexec::CastClock clock();
  // Sets the time elapsed since the origin above, in nanoseconds.
  void at(std::int64_t nanos) { monotonic = 5'000'000'000 + nanos; }
};

// A sink that counts calls and can be made to fail or to take less.
class ScriptedSink final : public sshexec::ByteSink {
 public:
  sshexec::ErrorOr<std::size_t> write(std::string_view data) override;

  std::string bytes;
  int calls = 0;
  std::vector<std::size_t> sizes;  // the length offered by each call
  sshexec::Error failWith;
  std::size_t takeAtMost = SIZE_MAX;
};

// The LF-terminated lines of `text`; an unterminated last line is kept as
// it is, so a check on it fails.
std::vector<std::string> splitLines(const std::string& text);

// A recorder (80x24) over an in-memory sink with fixed clocks.
struct MemoryRecording {
  FakeClock clock;
  std::shared_ptr<ScriptedSink> sink = std::make_shared<ScriptedSink>();
  std::shared_ptr<sshexec::cast> rec;
  MemoryRecording();
};

}  // namespace kxtest
