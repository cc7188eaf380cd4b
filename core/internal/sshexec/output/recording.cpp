// The recorder, its buffered writer and the in-memory recording.
//
// Lock discipline: cast::mu_ is the only lock here; while it is held the
// recorder calls only its clock and its sink, neither of which calls back.
#include "sshexec/output/recording.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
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

// ---- BufferedWriter ----

BufferedWriter::BufferedWriter(std::shared_ptr<ByteSink> sink)
    : sink_(std::move(sink)), buf_(new char[castBufferBytes]) {}

BufferedWriter::~BufferedWriter() {
  // The buffer held recorded output; leave none of it in freed memory.
  zero(std::span<char>(buf_.get(), castBufferBytes));
}

Error BufferedWriter::flush() {
  if (err_) return err_;
  if (used_ == 0) return Error();
  auto written = sink_->write(std::string_view(buf_.get(), used_));
  // A failed write took nothing.
  const std::size_t taken = written ? *written : 0;
  Error err = written.error();
  if (!err && taken > used_) err = ErrInvalidWrite;
  if (!err && taken < used_) err = ErrShortWrite;
  if (err) {
    // Keep what the sink did not take, for the record; the error is sticky
    // anyway, so it is never offered again.
    if (taken > 0 && taken < used_) {
      std::memmove(buf_.get(), buf_.get() + taken, used_ - taken);
      used_ -= taken;
    }
    err_ = err;
    return err;
  }
  used_ = 0;
  return Error();
}

Error BufferedWriter::write(std::string_view data) {
  while (data.size() > castBufferBytes - used_ && !err_) {
    std::size_t done;
    if (used_ == 0) {
      // Large write into an empty buffer: hand it on without a copy.
      auto written = sink_->write(data);
      // A failed write took nothing.
      const std::size_t taken = written ? *written : 0;
      Error err = written.error();
      if (!err && taken > data.size()) err = ErrInvalidWrite;
      // A sink that makes no progress and gives no reason would loop here
      // forever.
      if (!err && taken == 0) err = ErrShortWrite;
      if (err) err_ = err;
      done = std::min(taken, data.size());
    } else {
      done = castBufferBytes - used_;
      std::memcpy(buf_.get() + used_, data.data(), done);
      used_ += done;
      (void)flush();  // a failure is now sticky in err_
    }
    data.remove_prefix(done);
  }
  if (err_) return err_;
  if (!data.empty()) {
    std::memcpy(buf_.get() + used_, data.data(), data.size());
    used_ += data.size();
  }
  return Error();
}

// ---- number and line encoding ----

void appendJSONNumber(std::string& out, double value) {
  if (value == 0) {  // -0 too: a number never carries the sign of zero
    out += '0';
    return;
  }
  if (value < 0) {
    out += '-';
    value = -value;
  }
  // Shortest round-trip digits in scientific form: d[.ddd]e±XX.
  char sci[32];
  const auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  const std::string_view text(sci, static_cast<std::size_t>(res.ptr - sci));
  const std::size_t ePos = text.find('e');
  std::string digits;
  digits.reserve(17);
  for (char c : text.substr(0, ePos)) {
    if (c != '.') digits += c;
  }
  int exp10 = 0;
  std::from_chars(text.data() + ePos + 1 + (text[ePos + 1] == '+' ? 1 : 0), text.data() + text.size(),
                  exp10);
  // The value is 0.d1d2...dk times 10^n.
  const int k = static_cast<int>(digits.size());
  const int n = exp10 + 1;
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out.append(digits, 0, static_cast<std::size_t>(n));
    out += '.';
    out.append(digits, static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += n - 1 >= 0 ? '+' : '-';
    out += std::to_string(n - 1 >= 0 ? n - 1 : 1 - n);
  }
}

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
  std::string& kept = segments_.back().data;
  if (kept.capacity() - kept.size() < data.size()) {
    // Grown by hand, so that the old block is wiped before it is freed.
    std::string grown;
    grown.reserve(std::max(kept.size() + data.size(), 2 * kept.capacity()));
    grown = kept;
    zero(kept);
    kept.swap(grown);
  }
  kept.append(data);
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

cast::cast(std::shared_ptr<ByteSink> w, CastClock clock) : w_(std::move(w)), clock_(std::move(clock)) {}

cast::~cast() {
  zero(pending_.data);
  zero(line_);
}

ErrorOr<std::shared_ptr<cast>> newCastWriter(std::shared_ptr<ByteSink> w, int width, int height,
                                             CastClock clock) {
  if (!w) return Error::make("sshexec: recording sink is absent");
  if (!clock.unixSeconds || !clock.monotonicNanos) {
    const CastClock system = systemCastClock();
    if (!clock.unixSeconds) clock.unixSeconds = system.unixSeconds;
    if (!clock.monotonicNanos) clock.monotonicNanos = system.monotonicNanos;
  }
  auto mem = std::dynamic_pointer_cast<CastMemory>(w);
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

ErrorOr<std::shared_ptr<cast>> newCast(std::string_view path, int width, int height, CastClock clock) {
  if (Error err = mkdirAll(dirName(path), 0700)) return err;
  auto opened = openSingleLinkRegular(path, O_WRONLY | O_CREAT, 0600);
  if (!opened) return opened.error();
  File& file = *opened;

  // The file passed the link and type checks above; only now is it changed,
  // and its content only after the mode is private. A file that is already
  // empty (the usual case: a new one) is not truncated: that would change
  // nothing in it, yet ext4 takes a truncation to zero as a file being
  // replaced and starts writing the whole recording out when it is closed.
  Error stepErr;
  struct stat st {};
  if (::fchmod(file.fd(), 0600) != 0) {
    stepErr = errorf("chmod %s: %w", file.name(), Error::fromErrno(errno));
  } else if (::fstat(file.fd(), &st) != 0) {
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
