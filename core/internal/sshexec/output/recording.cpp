// The recorder and the in-memory recording.
//
// Lock discipline: cast::mu_ is the only lock here; while it is held the
// recorder calls only its clock and its sink, neither of which calls back.
#include "sshexec/output/recording.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "sshexec/codec/jsonenc.h"
#include "sshexec/base/secret.h"
#include "sshexec/base/securefile.h"
#include "sshexec/base/unique_fd.h"

namespace sshexec {

// The recording file as the buffered writer's sink. The recorder keeps a
// second handle to it so that `close` can close the descriptor and report
// the result; File::close refuses to close twice.
class CastFile final : public ByteSink {
 public:
  explicit CastFile(File file) : file_(std::move(file)) {}

  ErrorOr<std::size_t> write(std::string_view data) override {
    if (Error err = file_.writeAll(data)) return err;
    return data.size();
  }
  Error close() { return file_.close(); }

 private:
  File file_;
};

CastClock systemCastClock() {
  CastClock clock;
  clock.unixSeconds = [] {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::int64_t>(std::chrono::floor<std::chrono::seconds>(now).count());
  };
  clock.monotonicNanos = [] {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  };
  return clock;
}

// ---- line encoding ----

namespace {

// The longest text of one event line with `codeBytes` and `dataBytes` (six
// bytes for each byte of code and data, the frame and the time), so that a
// buffer reserved for it never grows mid-line: growing would free a block
// holding recorded output without wiping it.
std::size_t longestEventLine(std::size_t codeBytes, std::size_t dataBytes) {
  return 6 * (codeBytes + dataBytes) + 64;
}

// Appends [at,"code","data"], without the line feed.
void appendEventLine(std::string& out, double at, std::string_view code, std::string_view data) {
  out += '[';
  appendJSONNumber(out, at);
  out += ',';
  appendJSONString(out, code);
  out += ',';
  appendJSONString(out, data);
  out += ']';
}

}  // namespace

std::string commandLine(std::string_view cmd) {
  std::string line = "$ ";
  line.append(cmd);
  line += "\r\n";
  return line;
}

// ---- CastMemory ----

CastMemory::~CastMemory() {
  for (Segment& s : segments_) zero(s.data);
}

ErrorOr<std::size_t> CastMemory::write(std::string_view data) {
  if (data.empty()) return std::size_t{0};
  if (segments_.empty() || segments_.back().event) segments_.emplace_back();
  // Recorded output may be secret: no block it leaves may keep it.
  appendWipeOnGrow(segments_.back().data, data);
  return data.size();
}

void CastMemory::addEvent(double at, std::string_view code, std::string& data) {
  Segment line;
  line.event = true;
  line.at = at;
  line.code.assign(code);
  if (data.size() == maxCastEventBytes) {
    line.data = std::move(data);  // transferred: the recorder reserves a new block
    data.clear();
  } else {
    line.data.assign(data);  // exact size; the recorder wipes and reuses its block
  }
  segments_.push_back(std::move(line));
}

void CastMemory::produce(const std::function<void(std::string_view)>& piece) const {
  // One scratch line for every event, reserved for the longest one first;
  // it held recorded output, so it is wiped up to the furthest byte used.
  std::size_t longest = 0;
  for (const Segment& s : segments_) {
    if (s.event) longest = std::max(longest, longestEventLine(s.code.size(), s.data.size()));
  }
  std::string line;
  line.reserve(longest + 1);
  std::size_t reach = 0;
  struct WipeReach {
    std::string& line;
    const std::size_t& reach;
    ~WipeReach() {
      line.resize(std::max(line.size(), reach));
      zero(line);
    }
  } wipe{line, reach};
  for (const Segment& s : segments_) {
    if (!s.event) {
      piece(s.data);
      continue;
    }
    line.clear();
    appendEventLine(line, s.at, s.code, s.data);
    line += '\n';
    reach = std::max(reach, line.size());
    piece(line);
  }
}

std::string CastMemory::bytes() const {
  std::string all;
  produce([&all](std::string_view p) { all.append(p); });
  return all;
}

// ---- cast ----

cast::cast(std::shared_ptr<ByteSink> w, CastClock clock)
    : w_(std::move(w), castBufferBytes), clock_(std::move(clock)) {}

cast::~cast() {
  zero(pending_.data);
  zero(line_);
}

ErrorOr<std::shared_ptr<cast>> cast::start(std::shared_ptr<ByteSink> w, std::shared_ptr<CastMemory> mem, int width,
                                           int height, CastClock clock) {
  if (!clock.unixSeconds || !clock.monotonicNanos) {
    const CastClock system = systemCastClock();
    if (!clock.unixSeconds) clock.unixSeconds = system.unixSeconds;
    if (!clock.monotonicNanos) clock.monotonicNanos = system.monotonicNanos;
  }
  std::shared_ptr<cast> rec(new cast(std::move(w), std::move(clock)));
  rec->mem_ = std::move(mem);
  // Both clocks are read together: the wall clock dates the recording, the
  // monotonic one times its events.
  const std::int64_t unixStart = rec->clock_.unixSeconds();
  rec->startMonotonicNanos_ = rec->clock_.monotonicNanos();

  std::string header = "{\"env\":{\"TERM\":\"xterm-256color\"},\"height\":";
  header += std::to_string(height);
  header += ",\"timestamp\":";
  header += std::to_string(unixStart);
  header += ",\"version\":2,\"width\":";
  header += std::to_string(width);
  header += '}';
  // Not yet shared, so no lock is needed.
  if (Error err = rec->writeLine(header)) return err;
  return rec;
}

ErrorOr<std::shared_ptr<cast>> newCastWriter(std::shared_ptr<ByteSink> w, int width, int height,
                                             CastClock clock) {
  if (!w) return Error::make("sshexec: recording sink is absent");
  return cast::start(std::move(w), nullptr, width, height, std::move(clock));
}

ErrorOr<std::shared_ptr<cast>> newCastInMemory(std::shared_ptr<CastMemory> mem, int width, int height,
                                               CastClock clock) {
  if (!mem) return Error::make("sshexec: recording sink is absent");
  std::shared_ptr<ByteSink> w = mem;
  return cast::start(std::move(w), std::move(mem), width, height, std::move(clock));
}

ErrorOr<std::shared_ptr<cast>> newCast(std::string_view path, int width, int height, CastClock clock) {
  auto opened = openPrivateFile(path, O_WRONLY);
  if (!opened) return opened.error();
  File& file = *opened;

  // The file passed the link and type checks and is private by now; only
  // now is its content changed. A file that is already empty (the usual
  // case: a new one) is not truncated: that would change nothing in it, yet
  // ext4 takes a truncation to zero as a file being replaced and starts
  // writing the whole recording out when it is closed.
  Error stepErr;
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) {
    stepErr = errorf("stat %s: %w", file.name(), Error::fromErrno(errno));
  } else if (st.st_size != 0 && ::ftruncate(file.fd(), 0) != 0) {
    stepErr = errorf("truncate %s: %w", file.name(), Error::fromErrno(errno));
  } else if (::lseek(file.fd(), 0, SEEK_SET) != 0) {
    stepErr = errorf("seek %s: %w", file.name(), Error::fromErrno(errno));
  }
  if (stepErr) return joinErrors({stepErr, file.close()});

  auto sink = std::make_shared<CastFile>(std::move(file));
  auto rec = newCastWriter(sink, width, height, std::move(clock));
  if (!rec) return joinErrors({rec.error(), sink->close()});
  (*rec)->f_ = std::move(sink);
  return rec;
}

Error cast::writeLine(std::string_view encoded) {
  Error err = w_.write(encoded);
  Error lfErr = w_.write("\n");
  return err ? err : lfErr;
}

Error cast::flushPendingLocked() {
  if (!hasPending_) return err_;
  hasPending_ = false;  // detached whatever the outcome

  Error err;
  if (mem_) {
    // The buffer is emptied first, so that the memory keeps the bytes in
    // the order they were written.
    err = w_.flush();
    if (!err) mem_->addEvent(pending_.at, pending_.code, pending_.data);
  } else {
    line_.clear();
    const std::size_t longest = longestEventLine(pending_.code.size(), pending_.data.size());
    if (line_.capacity() < longest) line_.reserve(longest);
    appendEventLine(line_, pending_.at, pending_.code, pending_.data);
    err = writeLine(line_);
  }

  // Recorded output may hold secrets; the scratch copies go as well. (A
  // full line's block now belongs to the memory, leaving nothing here.)
  zero(pending_.data);
  pending_.data.clear();
  zero(line_);
  line_.clear();
  if (!err_) err_ = err;
  return err;
}

Error cast::event(std::string_view code, std::string_view data) {
  std::lock_guard lock(mu_);
  if (closed_) return ErrCastClosed;
  if (err_) return err_;

  // The time of this call, taken once, before any line is written. Most
  // calls only extend the pending event and never use it, so the clock is
  // read only when this call will begin an event: nothing pending, another
  // code, or more bytes than the pending line has room for.
  double now = 0;
  const bool begins = !data.empty() && (!hasPending_ || pending_.code != code ||
                                        data.size() > maxCastEventBytes - pending_.data.size());
  if (begins) {
    // Whole seconds plus the nanosecond rest, so that small times are exact
    // to the nanosecond.
    const std::int64_t elapsed = clock_.monotonicNanos() - startMonotonicNanos_;
    now = static_cast<double>(elapsed / 1000000000) + static_cast<double>(elapsed % 1000000000) / 1e9;
  }

  while (!data.empty()) {
    if (hasPending_ && pending_.code != code) {
      if (Error err = flushPendingLocked()) return err;
    }
    if (!hasPending_) {
      hasPending_ = true;
      pending_.at = now;
      pending_.code.assign(code);
      // Reserved whole before the first byte (again after the memory took
      // the last block), so that the event never grows: growing would free
      // a block holding recorded output without wiping it.
      if (pending_.data.capacity() < maxCastEventBytes) pending_.data.reserve(maxCastEventBytes);
    }
    const std::size_t take = std::min(data.size(), maxCastEventBytes - pending_.data.size());
    pending_.data.append(data.substr(0, take));
    data.remove_prefix(take);
    if (pending_.data.size() == maxCastEventBytes) {
      if (Error err = flushPendingLocked()) return err;
    }
  }
  return Error();
}

Error cast::close() {
  std::lock_guard lock(mu_);
  // From here on no event reaches the buffer, the sink or the file, even
  // from a writer that some caller kept past the end of the run.
  closed_ = true;
  Error result = flushPendingLocked();
  result = joinErrors({result, w_.flush()});
  if (f_) result = joinErrors({result, f_->close()});
  return result;
}

}  // namespace sshexec
