// Throughput of the recording path as a command's output takes it: stream
// writer (budget, count, capture) -> recorder -> file, over 64 MiB of
// terminal output with colours, UTF-8 and some binary bytes. Reports MB/s
// (10^6 bytes of output per second) for several write sizes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <unistd.h>

#include "sshexec/codec/jsonenc.h"
#include "sshexec/output/capture.h"
#include "sshexec/output/recording.h"

namespace sshexec {
namespace {

constexpr std::size_t outputBytes = 64u << 20;

// A deterministic mix of what terminals show: coloured build and test logs,
// `ls --color` listings, UTF-8 text and box drawing, progress lines that
// redraw with CR, and now and then a short run of binary bytes.
const std::string& terminalOutput() {
  static const std::string output = [] {
    std::mt19937_64 rng(42);
    std::string out;
    out.reserve(outputBytes + 4096);
    const char* words[] = {"src", "core", "internal", "sshexec", "recording", "helper", "known_hosts",
                           "build", "test", "main", "agent", "key", "file", "libssh", "openssl"};
    auto word = [&] { return words[rng() % std::size(words)]; };
    while (out.size() < outputBytes) {
      const unsigned kind = static_cast<unsigned>(rng() % 100);
      if (kind < 40) {
        out += "\x1b[1m\x1b[32m[ ";
        out += std::to_string(rng() % 100);
        out += "%]\x1b[0m Building CXX object ";
        out += word();
        out += "/CMakeFiles/";
        out += word();
        out += ".dir/";
        out += word();
        out += "_";
        out += std::to_string(rng() % 1000);
        out += ".cpp.o\r\n";
      } else if (kind < 60) {
        for (int i = 0; i < 6; ++i) {
          out += (rng() & 1) ? "\x1b[01;34m" : "\x1b[01;32m";
          out += word();
          out += (rng() & 1) ? ".sh" : "";
          out += "\x1b[0m  ";
        }
        out += "\r\n";
      } else if (kind < 75) {
        out += "\xE2\x9C\x93 ";  // check mark
        out += word();
        out += " passed (";
        out += std::to_string(rng() % 500);
        out += " ms) \xE2\x80\x94 r\xC3\xA9sum\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xF0\x9F\x9A\x80\r\n";
      } else if (kind < 85) {
        out += "\xE2\x94\x82   \xE2\x94\x9C\xE2\x94\x80\xE2\x94\x80 ";  // tree drawing
        out += word();
        out += "/";
        out += word();
        out += ".h\r\n";
      } else if (kind < 95) {
        const int done = static_cast<int>(rng() % 41);
        out += "\r\x1b[K[";
        out.append(static_cast<std::size_t>(done), '#');
        out.append(static_cast<std::size_t>(40 - done), ' ');
        out += "] ";
        out += std::to_string(done * 100 / 40);
        out += "% <eta> & \"quoted\" C:\\path";
      } else if (kind < 99) {
        out += "plain log line with nothing special in it at all, just text and numbers 1234567890\n";
      } else {
        for (int i = 0; i < 64; ++i) out += static_cast<char>(rng() & 0xFF);
      }
    }
    out.resize(outputBytes);
    return out;
  }();
  return output;
}

// The capture buffer's stand-in: takes everything, keeps nothing, so the
// figure is the recorder's and not that of growing a 64 MiB string.
class DiscardSink final : public ByteSink {
 public:
  ErrorOr<std::size_t> write(std::string_view data) override { return data.size(); }
};

void BM_StreamWriterToCastFile(benchmark::State& state) {
  const std::string& output = terminalOutput();
  const auto chunk = static_cast<std::size_t>(state.range(0));
  char dirTemplate[] = "/tmp/kx-rec-bench-XXXXXX";
  if (::mkdtemp(dirTemplate) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::string path = std::string(dirTemplate) + "/bench.cast";
  auto discard = std::make_shared<DiscardSink>();

  for (auto _ : state) {
    auto rec = newCast(path, 80, 24);
    if (!rec) {
      state.SkipWithError(rec.error().message().c_str());
      break;
    }
    (void)(*rec)->event("i", commandLine("make -j8 all"));
    streamWriter w("o", *rec, discard, newOutputCap(INT64_MAX));
    for (std::size_t at = 0; at < output.size(); at += chunk) {
      (void)w.Write(std::string_view(output).substr(at, chunk));
    }
    if (Error closeErr = (*rec)->close()) {
      state.SkipWithError(closeErr.message().c_str());
      break;
    }
    if (w.err()) {
      state.SkipWithError(w.err().message().c_str());
      break;
    }
    // A recording normally starts in a new or small file; emptying last
    // round's large one is not part of the figure.
    state.PauseTiming();
    ::unlink(path.c_str());
    state.ResumeTiming();
  }
  const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(output.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["MB/s"] = benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsRate);
  std::error_code ignored;
  std::filesystem::remove_all(dirTemplate, ignored);
}
// 32 KiB: an SSH channel's largest data packet; 4 KiB and 512 B: chattier
// commands.
BENCHMARK(BM_StreamWriterToCastFile)->Arg(32768)->Arg(4096)->Arg(512)->Unit(benchmark::kMillisecond)->UseRealTime();

// The string escaper alone on the same output, in event-sized pieces: the
// share of the figure above that escaping takes.
void BM_AppendJSONStringEvents(benchmark::State& state) {
  const std::string& output = terminalOutput();
  std::string line;
  for (auto _ : state) {
    for (std::size_t at = 0; at < output.size(); at += maxCastEventBytes) {
      line.clear();
      appendJSONString(line, std::string_view(output).substr(at, maxCastEventBytes));
      benchmark::DoNotOptimize(line.data());
    }
  }
  const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(output.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["MB/s"] = benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AppendJSONStringEvents)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sshexec

BENCHMARK_MAIN();
