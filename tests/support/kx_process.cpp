// Running the kx-ssh binary.
#include "support/kx_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <climits>
#include <thread>
#include <vector>

#include "support/posix.h"

namespace kxtest {
namespace {

// GNU time, for the peak RSS of the program it runs.
constexpr const char* timeProgram = "/usr/bin/time";

}  // namespace

KxRun runKxSsh(const ScratchDir& dir, const nlohmann::json& request, std::chrono::seconds hangLimit,
               int inheritFd) {
  KxRun run;
  writeFile(dir / "request.json", request.dump());
  // Both descriptors are close-on-exec here; spawnProgram dups them onto 0 and 1 in the child, and
  // a -1 from a failed open gives the child /dev/null in its place.
  const int in = ::open((dir / "request.json").c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open((dir / "response.json").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const std::string rssFile = dir / "peak_rss_kib";
  const bool measured = ::access(timeProgram, X_OK) == 0;
  std::vector<std::string> argv = {KX_BINARY};
  // With time present, the command becomes "/usr/bin/time -f %M -o <dir>/peak_rss_kib kx-ssh", and
  // the %M format writes only the peak RSS, in KiB, to that file.
  if (measured) argv.insert(argv.begin(), {timeProgram, "-f", "%M", "-o", rssFile});
  const auto began = std::chrono::steady_clock::now();
  // Open across the exec for this one child only: set again right after.
  const int inheritFlags = inheritFd >= 0 ? ::fcntl(inheritFd, F_GETFD) : -1;
  if (inheritFlags >= 0) (void)::fcntl(inheritFd, F_SETFD, inheritFlags & ~FD_CLOEXEC);
  const pid_t pid = spawnProgram(argv, {}, in, out);
  // Putting the saved flags back restores FD_CLOEXEC, so programs this process starts later do not
  // inherit the descriptor.
  if (inheritFlags >= 0) (void)::fcntl(inheritFd, F_SETFD, inheritFlags);
  // The child holds its own copies after the spawn, so the parent's ends close in every case, also
  // when the spawn failed.
  if (in >= 0) ::close(in);
  if (out >= 0) ::close(out);
  if (pid < 0) {
    ADD_FAILURE() << "cannot start " << KX_BINARY;
    return run;
  }
  const auto until = began + hangLimit;
  int status = 0;
  for (;;) {
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) break;
    // A return of 0 means the child still runs, and EINTR only retries.
    if (got < 0 && errno != EINTR) {
      ADD_FAILURE() << "cannot wait for kx-ssh";
      return run;
    }
    // The deadline counts from `began`, so the time spent writing the request and spawning the
    // child is part of hangLimit. On a time-out, run keeps status -1 and an empty response.
    if (std::chrono::steady_clock::now() >= until) {
      ADD_FAILURE() << "kx-ssh did not exit within " << hangLimit.count() << " s";
      stopProgram(pid);
      return run;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  run.took = std::chrono::steady_clock::now() - began;
  // A death by signal gives -1, the same value a run that never exited keeps.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (measured) {
    // time(1) exits with the program's own status and writes the figure
    // last in its report (a killed program adds a line before it).
    const std::string report = readFile(rssFile);
    // For the report "Command terminated by signal 9\n123456\n", last is the final '6' and
    // find_last_of finds the LF before "123456", so figure is "123456". A one-line report has no
    // earlier LF, so begin is npos and the figure starts at 0.
    const std::size_t last = report.find_last_not_of('\n');
    const std::size_t begin = last == std::string::npos ? 0 : report.find_last_of('\n', last);
    const std::string figure =
        last == std::string::npos ? "" : report.substr(begin == std::string::npos ? 0 : begin + 1, last + 1);
    // An empty report or one that ends in anything but digits leaves maxRssKiB at -1.
    if (!figure.empty() && figure.find_first_not_of("0123456789") == std::string::npos) {
      run.maxRssKiB = std::stol(figure);
    }
  }
  run.line = readFile(dir / "response.json");
  // find returns the first LF, so this holds only when the one LF is the last byte: a single whole
  // line with nothing after it.
  if (!run.line.empty() && run.line.find('\n') == run.line.size() - 1) {
    // The non-throwing parse returns a discarded value on bad JSON, which is_object rejects, as it
    // does a JSON array or number.
    nlohmann::json parsed = nlohmann::json::parse(run.line, nullptr, false);
    if (parsed.is_object()) {
      run.response = std::move(parsed);
      run.parsed = true;
    }
  }
  return run;
}

void expectOneWholeLine(const KxRun& run) {
  EXPECT_EQ(run.status, 0) << "kx-ssh's exit status";
  EXPECT_EQ(run.line.find('\n'), run.line.size() - 1) << "exactly one line: " << run.line;
  EXPECT_TRUE(run.parsed) << "one JSON object: " << run.line;
}

KxChild::~KxChild() {
  if (stdin_ >= 0) ::close(stdin_);
  if (stdout_ >= 0) ::close(stdout_);
  // finish sets pid_ to -1 once it reaps the child, so only a child not yet reaped is killed here.
  // The wait after SIGKILL keeps it from staying a zombie.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

testing::AssertionResult KxChild::start(const std::string& request, const Options& options) {
  int in[2];
  int out[2];
  // O_CLOEXEC keeps other spawned programs from inheriting these ends; the dup2 copies on 0 and 1
  // do not carry the flag, so they survive the exec.
  if (::pipe2(in, O_CLOEXEC) != 0) return testing::AssertionFailure() << "pipe: " << std::strerror(errno);
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return testing::AssertionFailure() << "pipe: " << std::strerror(errno);
  }
  if (options.stdoutFull) {
    // Filled to the last byte, so the child's first write waits.
    (void)::fcntl(out[1], F_SETFL, O_NONBLOCK);
    const std::string filler(4096, 'x');
    while (::write(out[1], filler.data(), filler.size()) > 0) {
    }
    // With O_NONBLOCK, a write of a whole page fails outright once less than a page is free, so
    // single bytes fill the rest.
    while (::write(out[1], filler.data(), 1) > 0) {
    }
    (void)::fcntl(out[1], F_SETFL, 0);
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only calls that are safe in the child of a process with threads.
    const int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(devnull, 2);
    // Clearing FD_CLOEXEC in the child alone leaves the test process's flags untouched, whereas
    // runKxSsh sets and restores them around its spawn.
    if (options.inheritFd >= 0) ::fcntl(options.inheritFd, F_SETFD, 0);
    ::execl(KX_BINARY, "kx-ssh", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  // in[0] and out[1] are closed before the result of fork is checked, so they close on failure
  // too.
  if (pid < 0) {
    ::close(in[1]);
    ::close(out[0]);
    return testing::AssertionFailure() << "fork: " << std::strerror(errno);
  }
  pid_ = pid;
  stdout_ = out[0];
  // Requests are small: the pipe takes them whole before the child reads.
  const bool written = ::write(in[1], request.data(), request.size()) == static_cast<ssize_t>(request.size());
  // With closeStdin false, the write end stays open in stdin_, so the child never sees end of
  // input until the destructor closes it.
  if (options.closeStdin) {
    ::close(in[1]);
  } else {
    stdin_ = in[1];
  }
  // pid_ is set already, so after a failed write the destructor still kills and reaps the child.
  if (!written) return testing::AssertionFailure() << "cannot write the request";
  return testing::AssertionSuccess();
}

void KxChild::signal(int signal) {
  signalledAt_ = Clock::now();
  ::kill(pid_, signal);
}

bool KxChild::readSome(Clock::time_point until) {
  while (stdout_ >= 0) {
    // Rounding up means a deadline less than 1 ms away still polls for 1 ms. The result is clamped
    // to INT_MAX because poll takes an int.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{stdout_, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    char buf[65536];
    const ssize_t got = ::read(stdout_, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    // A read of 0 is end of file, so stdout_ becomes -1, and every later call returns false at
    // once.
    if (got <= 0) {
      ::close(stdout_);
      stdout_ = -1;
      return false;
    }
    const bool hadLine = output_.find('\n') != std::string::npos;
    output_.append(buf, static_cast<std::size_t>(got));
    // lineAt_ is set only by the read that brings the first LF.
    if (!hadLine && output_.find('\n') != std::string::npos) lineAt_ = Clock::now();
    return true;
  }
  return false;
}

const std::string& KxChild::readLine(std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  // Any LF already in output_ ends the loop before a read, so later calls return at once.
  while (output_.find('\n') == std::string::npos && readSome(until)) {
  }
  return output_;
}

int KxChild::finish(std::chrono::milliseconds limit, bool drain) {
  const auto until = Clock::now() + limit;
  // Reading to end of file first empties the pipe, so a child blocked on writing its output can
  // exit.
  if (drain) {
    while (readSome(until)) {
    }
  }
  int status = 0;
  for (;;) {
    const pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      pid_ = -1;
      return status;
    }
    // pid_ stays set here, so the destructor still kills and reaps the child.
    if (got < 0 && errno != EINTR) return -1;
    if (Clock::now() >= until) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

nlohmann::json KxChild::response() const {
  if (output_.empty() || output_.find('\n') != output_.size() - 1) return nlohmann::json::object();
  nlohmann::json parsed = nlohmann::json::parse(output_, nullptr, false);
  return parsed.is_object() ? parsed : nlohmann::json::object();
}

std::vector<std::string> openFilesOf(pid_t pid) {
  std::vector<std::string> files;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return files;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char target[PATH_MAX];
    // readlink fills at most PATH_MAX bytes and adds no terminating NUL, so the string is built
    // from the returned length.
    const ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target);
    if (n > 0) files.emplace_back(target, static_cast<std::size_t>(n));
  }
  ::closedir(d);
  return files;
}

bool holdsFile(pid_t pid, const std::string& prefix) {
  for (const std::string& file : openFilesOf(pid)) {
    // rfind at position 0 matches only at the start, which makes this a starts-with test.
    if (file.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

bool watchesSignals(pid_t pid) {
  int tasks = 0;
  // Every task entry other than "." and ".." counts. A process whose directory cannot be opened
  // counts 0 and gives false.
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
    while (const dirent* e = ::readdir(d)) tasks += e->d_name[0] != '.';
    ::closedir(d);
  }
  return tasks >= 2;
}

bool waitUntil(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // `ready` is checked before the deadline each time, so a condition that turns true during the
  // last sleep is still seen.
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace kxtest
