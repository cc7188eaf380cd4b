// Session recording: the asciicast v2 recorder (`cast`), the in-memory
// recording returned inline, and the command echo.
// The recorder locks itself; it calls out only to its sink and its clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sshexec/base/errors.h"
#include "sshexec/base/io.h"

namespace sshexec {

// The most bytes of output that one recording event line carries.
inline constexpr std::size_t maxCastEventBytes = 65536;

// The size of the buffer every recording line passes through.
inline constexpr std::size_t castBufferBytes = 4096;

// An event offered after the recording was closed; nothing was written.
inline const Error ErrCastClosed = Error::make("sshexec: recording already closed");

// Marks (see withMarker) a failure to make, write or finalise a requested
// recording: attached where the executor opens, starts and closes it and
// where a stream writer records into it.
inline const Error ErrRecordingFailed = Error::make("recording failed");

// The clocks a recorder reads. The defaults are the system's wall clock and
// monotonic clock, which also stand in for a member left empty; tests put
// in fixed readings. Both are called with the recorder's lock held, so they
// must not call back into it.
struct CastClock {
  // Wall-clock time in whole Unix seconds, rounded down.
  std::function<std::int64_t()> unixSeconds;
  // A monotonic reading in nanoseconds from an arbitrary origin.
  std::function<std::int64_t()> monotonicNanos;
};
CastClock systemCastClock();

// One event line in the making.
struct castEvent {
  double at = 0;     // seconds from the recording's start to the call that began it
  std::string code;  // "i" for the command echo, "o" for output
  std::string data;  // never more than maxCastEventBytes
};

class CastFile;  // the recording file a recorder owns; defined with the recorder

// A recording kept in memory, to be returned inline. A recorder started on
// it (newCastInMemory) hands over each event line unencoded (its time, code
// and bytes), and the line's text is made only when the content is
// produced: the memory held is about the size of the output itself, where
// the text can be six times as large (every control byte becomes \u00XX).
// Bytes written to it as a ByteSink (the header line, or anything from
// another writer) are kept as they come. What it produces is exactly what the recorder would have
// written into a plain sink. Not thread-safe: its recorder serialises the
// writes, and it is read only after the recorder is closed. The bytes it
// holds are wiped when it goes.
class CastMemory final : public ByteSink, public ByteProducer {
 public:
  CastMemory() = default;
  ~CastMemory() override;
  CastMemory(const CastMemory&) = delete;
  CastMemory& operator=(const CastMemory&) = delete;

  // Keeps `data` as it is; never fails.
  ErrorOr<std::size_t> write(std::string_view data) override;
  // Keeps one event line: [at, code, data] and a line feed. A full line's
  // block is taken over (`data` is left empty), a shorter one copied
  // (`data` is left as it was).
  void addEvent(double at, std::string_view code, std::string& data);

  bool empty() const override { return segments_.empty(); }
  void produce(const std::function<void(std::string_view)>& piece) const override;
  // The whole content at once (tests).
  std::string bytes() const;

 private:
  struct Segment {
    bool event = false;  // an event line, else bytes kept as written
    double at = 0;
    std::string code;
    std::string data;
  };
  std::vector<Segment> segments_;
};

// One asciicast v2 recording: a header line, then one line per event, all
// through one 4096-byte buffer. Output under one code gathers into lines of
// up to maxCastEventBytes, each stamped with the time of the call that began
// it. The first failed line write is sticky. Shared-owned: Exec and both
// stream writers hold it. In this helper every call comes from the one
// thread that runs Exec (the SSH session's callbacks run inside its calls),
// and the writers are gone before Exec closes it; still, any `event` after
// `close` returns ErrCastClosed and touches neither the file nor the sink.
// Thread-safe: `event` and `close` run under one lock.
class cast {
 public:
  ~cast();
  cast(const cast&) = delete;
  cast& operator=(const cast&) = delete;

  // Adds `data` to the recording under `code`. Bytes under the same code as
  // the pending event extend it; a different code first writes the pending
  // line. A line is written as soon as it holds maxCastEventBytes, cut at
  // that exact byte count. Empty data creates and writes nothing. Returns
  // the sticky failure once a line write has failed.
  [[nodiscard]] Error event(std::string_view code, std::string_view data);

  // Writes the pending event, flushes the buffer and closes the file (if
  // any); the result joins those failures in that order, an earlier sticky
  // failure included. Called once; a second call closes no descriptor again.
  [[nodiscard]] Error close();

 private:
  friend ErrorOr<std::shared_ptr<cast>> newCast(std::string_view path, int width, int height,
                                                CastClock clock);
  friend ErrorOr<std::shared_ptr<cast>> newCastWriter(std::shared_ptr<ByteSink> w, int width,
                                                      int height, CastClock clock);
  friend ErrorOr<std::shared_ptr<cast>> newCastInMemory(std::shared_ptr<CastMemory> mem, int width,
                                                        int height, CastClock clock);
  cast(std::shared_ptr<ByteSink> w, CastClock clock);

  // Starts a recording in `w`; its event lines go to `mem` unencoded when
  // one is given (`w` is then that same memory). Fills in the clocks left
  // empty and writes the header line into the buffer.
  static ErrorOr<std::shared_ptr<cast>> start(std::shared_ptr<ByteSink> w, std::shared_ptr<CastMemory> mem,
                                              int width, int height, CastClock clock);

  // Writes one encoded JSON value and a line feed through the buffer;
  // returns the first failure. Never touches err_.
  [[nodiscard]] Error writeLine(std::string_view encoded);
  // Writes the pending event, if any, and wipes its bytes. Only with mu_
  // held.
  [[nodiscard]] Error flushPendingLocked();

  std::mutex mu_;
  BufferedWriter w_;
  std::shared_ptr<CastFile> f_;  // absent over a caller's sink
  // The memory of a newCastInMemory recording, which keeps event lines
  // unencoded; the buffer still carries the header and is emptied into it
  // before each event line. Absent over any other sink.
  std::shared_ptr<CastMemory> mem_;
  CastClock clock_;
  std::int64_t startMonotonicNanos_ = 0;
  castEvent pending_;
  bool hasPending_ = false;
  bool closed_ = false;
  Error err_;
  std::string line_;  // scratch for encoding one line; wiped after each use
};

// Creates the missing directories of `path` (0700), opens `path` as a single-
// link regular file (created 0600), sets it to 0600 through the descriptor,
// empties it only then, and starts a recording in it. Failures of the
// directory creation and of the open are returned unchanged; a later
// failure is joined with the file's close failure.
ErrorOr<std::shared_ptr<cast>> newCast(std::string_view path, int width, int height,
                                       CastClock clock = systemCastClock());

// Starts a recording in `w`; the recorder owns no file. The header only
// enters the buffer; bytes reach `w` when the buffer fills or at `close`.
// Every line reaches `w` as encoded text, whatever kind of sink it is.
ErrorOr<std::shared_ptr<cast>> newCastWriter(std::shared_ptr<ByteSink> w, int width, int height,
                                             CastClock clock = systemCastClock());

// Starts a recording kept in `mem`, which receives the header as bytes and
// each event line unencoded (see CastMemory); what it then produces is
// exactly what newCastWriter would have written into a plain sink. An
// absent `mem` is refused as an absent sink.
ErrorOr<std::shared_ptr<cast>> newCastInMemory(std::shared_ptr<CastMemory> mem, int width, int height,
                                               CastClock clock = systemCastClock());

// The command echo: "$ ", the command exactly as given, CR LF.
std::string commandLine(std::string_view cmd);

}  // namespace sshexec
