// A TCP proxy on loopback that stands for a wide-area link in the exec
// benchmarks: every chunk it reads is held for a fixed delay before it is
// passed on, in each direction, in order, and nothing is ever dropped. Its
// own connect to the server is not delayed (the clients' connect to the
// proxy happens on loopback too), so a client sees the delay on every
// message of the SSH protocol and on nothing else.
//
// A chunk is what one read returns; each gets its own due time (read time
// plus the delay), so chunks in flight overlap as on a real link of that
// latency and unlimited bandwidth. Each direction keeps its bytes in one
// ring of ringBytes, read into and written from in place (a fast sender
// costs no copy and no allocation per chunk); when the ring is full the
// proxy stops reading from the sender, which then sees back-pressure as
// from a full link. End of stream is passed on as a half close after the
// same delay.
//
// What it does not model: TCP acknowledgements. The proxy's end of each
// connection acknowledges what it receives over loopback, without the
// delay, so a write that waits for an acknowledgement (Nagle's algorithm)
// or an acknowledgement held back (delayed ACK) costs what it costs on
// loopback, not a round trip of the link.
//
// Usage: delay_proxy --to PORT --delay-ms D [--listen-port PORT] [--log FILE]
// Listens on 127.0.0.1 (port 0 or absent: any free port), prints the port
// it listens on as one line on standard output, and serves every connection
// on a thread of its own until it is killed. Every connection goes to
// 127.0.0.1:PORT. With --log, one line per chunk read (and per end of
// stream) goes to FILE:
//   <time of day, s.us since the epoch> <connection> <+ms since accept> <c>s|s>c> <bytes|eof>
// so that a timeline can be laid beside `strace -tt` of a client.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

// The most bytes one direction holds before it stops reading: far above
// any SSH channel window the clients open, so it never limits a transfer
// through the proxy, yet it bounds the proxy's memory (pages are touched
// only as the ring is used).
constexpr std::size_t ringBytes = 64u << 20;

std::int64_t monoNanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A descriptor closed on every way out.
class Fd {
 public:
  explicit Fd(int fd = -1) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&&) = delete;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

 private:
  int fd_;
};

// The chunk timeline, shared by every connection's thread.
class Timeline {
 public:
  explicit Timeline(std::FILE* out) : out_(out) {}
  bool enabled() const noexcept { return out_ != nullptr; }

  void chunk(unsigned conn, std::int64_t acceptedNanos, const char* dir, long bytes) {
    if (out_ == nullptr) return;
    timespec wall{};
    clock_gettime(CLOCK_REALTIME, &wall);
    const double sinceAccept = static_cast<double>(monoNanos() - acceptedNanos) / 1e6;
    const std::lock_guard<std::mutex> held(mu_);
    if (bytes < 0) {
      std::fprintf(out_, "%lld.%06ld %u +%.3f %s eof\n", static_cast<long long>(wall.tv_sec), wall.tv_nsec / 1000,
                   conn, sinceAccept, dir);
    } else {
      std::fprintf(out_, "%lld.%06ld %u +%.3f %s %ld\n", static_cast<long long>(wall.tv_sec), wall.tv_nsec / 1000,
                   conn, sinceAccept, dir, bytes);
    }
    std::fflush(out_);
  }

 private:
  std::FILE* out_;  // guarded by mu_
  std::mutex mu_;
};

// One direction of a connection: the bytes read from `from` that wait to
// be written to `to`, in a ring addressed by running byte counts (index =
// (count - base) % ringBytes), and the due time of every chunk in it.
// Whenever the ring runs empty the next byte goes to its start again, so
// only as many pages are ever touched as were in flight at once.
struct Direction {
  struct Mark {
    std::int64_t due;  // monotonic ns
    std::uint64_t end;  // running count of the chunk's last byte + 1
    bool eof;           // the end of the stream follows the chunk
  };
  Direction(int fromFd, int toFd, const char* label) : from(fromFd), to(toFd), name(label) {}

  const int from;
  const int to;
  const char* const name;
  std::unique_ptr<char[]> ring{new char[ringBytes]};  // not zeroed: pages are touched only when used
  std::uint64_t sent = 0;   // bytes written to `to`
  std::uint64_t read = 0;   // bytes read from `from`
  std::uint64_t base = 0;   // the count at the ring's index 0; moved only while the ring is empty
  std::deque<Mark> marks;
  bool readEnded = false;   // end of stream (or an error) read from `from`
  bool writeEnded = false;  // the end passed on: nothing more goes to `to`
  bool blocked = false;     // the last write to `to` would have blocked

  bool wantsRead() const noexcept { return !readEnded && read - sent < ringBytes; }
  bool done() const noexcept { return writeEnded; }
};

// Writes every chunk that is due; false when `to` is broken.
bool flush(Direction& d, std::int64_t now) {
  d.blocked = false;
  while (!d.marks.empty() && d.marks.front().due <= now) {
    const Direction::Mark& m = d.marks.front();
    while (d.sent < m.end) {
      const std::size_t at = static_cast<std::size_t>((d.sent - d.base) % ringBytes);
      const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(m.end - d.sent, ringBytes - at));
      const ssize_t n = ::send(d.to, d.ring.get() + at, len, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          d.blocked = true;
          return true;
        }
        return false;
      }
      d.sent += static_cast<std::uint64_t>(n);
    }
    if (m.eof) {
      ::shutdown(d.to, SHUT_WR);
      d.writeEnded = true;
    }
    d.marks.pop_front();
  }
  return true;
}

// Takes one chunk from `from` into the ring, as much as fits in one piece;
// an end of stream or a reset marks the end.
void readInto(Direction& d, std::int64_t delay, Timeline& log, unsigned conn, std::int64_t accepted) {
  if (d.read == d.sent) d.base = d.read;
  const std::size_t at = static_cast<std::size_t>((d.read - d.base) % ringBytes);
  const std::size_t room = std::min<std::size_t>(ringBytes - at, ringBytes - static_cast<std::size_t>(d.read - d.sent));
  for (;;) {
    const ssize_t n = ::recv(d.from, d.ring.get() + at, room, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    const std::int64_t due = monoNanos() + delay;
    if (n <= 0) {
      d.readEnded = true;
      d.marks.push_back({due, d.read, true});
      log.chunk(conn, accepted, d.name, -1);
      return;
    }
    d.read += static_cast<std::uint64_t>(n);
    d.marks.push_back({due, d.read, false});
    log.chunk(conn, accepted, d.name, static_cast<long>(n));
    return;
  }
}

void setFast(int fd) {
  const int one = 1;
  // Every chunk leaves when it is due, not when an acknowledgement comes.
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const int flags = ::fcntl(fd, F_GETFL);
  (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void serve(Fd client, int targetPort, std::int64_t delay, Timeline* log, unsigned conn) {
  const std::int64_t accepted = monoNanos();
  Fd server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!server) return;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(targetPort));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(server.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    std::perror("delay_proxy: connect");
    return;
  }
  setFast(client.get());
  setFast(server.get());

  Direction up(client.get(), server.get(), "c>s");
  Direction down(server.get(), client.get(), "s>c");
  while (!(up.done() && down.done())) {
    std::int64_t now = monoNanos();
    if (!flush(up, now) || !flush(down, now)) return;

    // The client's descriptor reads for `up` and writes for `down`; the
    // server's the other way round.
    short clientEvents = 0;
    short serverEvents = 0;
    if (up.wantsRead()) clientEvents |= POLLIN;
    if (down.wantsRead()) serverEvents |= POLLIN;
    if (up.blocked) serverEvents |= POLLOUT;
    if (down.blocked) clientEvents |= POLLOUT;
    std::int64_t wake = -1;
    for (const Direction* d : {&up, &down}) {
      if (!d->blocked && !d->marks.empty() && (wake < 0 || d->marks.front().due < wake)) wake = d->marks.front().due;
    }
    // A descriptor with nothing asked of it stays out of the poll: a hang-up
    // it reports would otherwise wake the loop until the next chunk is due.
    pollfd fds[2] = {{clientEvents != 0 ? client.get() : -1, clientEvents, 0},
                     {serverEvents != 0 ? server.get() : -1, serverEvents, 0}};
    timespec timeout{};
    const timespec* wait = nullptr;
    if (wake >= 0) {
      const std::int64_t left = wake > now ? wake - now : 0;
      timeout.tv_sec = static_cast<time_t>(left / 1000000000);
      timeout.tv_nsec = static_cast<long>(left % 1000000000);
      wait = &timeout;
    }
    if (clientEvents == 0 && serverEvents == 0 && wait == nullptr) return;  // nothing can move
    const int n = ::ppoll(fds, 2, wait, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::perror("delay_proxy: ppoll");
      return;
    }
    constexpr short readable = POLLIN | POLLHUP | POLLERR;
    if ((fds[0].revents & readable) && up.wantsRead()) readInto(up, delay, *log, conn, accepted);
    if ((fds[1].revents & readable) && down.wantsRead()) readInto(down, delay, *log, conn, accepted);
  }
}

int usage(const char* argv0) {
  std::fprintf(stderr, "usage: %s --to PORT --delay-ms D [--listen-port PORT] [--log FILE]\n", argv0);
  return 2;
}

bool parseInt(const char* text, long lo, long hi, long& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtol(text, &end, 10);
  return errno == 0 && end != text && *end == '\0' && out >= lo && out <= hi;
}

}  // namespace

int main(int argc, char** argv) {
  long targetPort = -1;
  long delayMs = -1;
  long listenPort = 0;
  const char* logPath = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage(argv[0]);
    const char* value = argv[++i];
    if (arg == "--to") {
      if (!parseInt(value, 1, 65535, targetPort)) return usage(argv[0]);
    } else if (arg == "--delay-ms") {
      if (!parseInt(value, 0, 60000, delayMs)) return usage(argv[0]);
    } else if (arg == "--listen-port") {
      if (!parseInt(value, 0, 65535, listenPort)) return usage(argv[0]);
    } else if (arg == "--log") {
      logPath = value;
    } else {
      return usage(argv[0]);
    }
  }
  if (targetPort < 0 || delayMs < 0) return usage(argv[0]);
  ::signal(SIGPIPE, SIG_IGN);

  std::FILE* logFile = nullptr;
  if (logPath != nullptr) {
    logFile = std::fopen(logPath, "w");
    if (logFile == nullptr) {
      std::perror(logPath);
      return 1;
    }
  }
  static Timeline log(logFile);  // lives as long as the detached threads

  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) {
    std::perror("delay_proxy: socket");
    return 1;
  }
  const int one = 1;
  (void)::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(listenPort));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // loopback only, always
  socklen_t len = sizeof addr;
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.get(), 128) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("delay_proxy: listen");
    return 1;
  }
  std::printf("%u\n", ntohs(addr.sin_port));
  std::fflush(stdout);

  const std::int64_t delay = static_cast<std::int64_t>(delayMs) * 1000000;
  for (unsigned conn = 1;; ++conn) {
    Fd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::perror("delay_proxy: accept");
      return 1;
    }
    std::thread(serve, std::move(client), static_cast<int>(targetPort), delay, &log, conn).detach();
  }
}
