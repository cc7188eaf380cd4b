// Running the kx-ssh binary.
#include "support/kx_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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
  const int in = ::open((dir / "request.json").c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open((dir / "response.json").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const std::string rssFile = dir / "peak_rss_kib";
  const bool measured = ::access(timeProgram, X_OK) == 0;
  std::vector<std::string> argv = {KX_BINARY};
  if (measured) argv.insert(argv.begin(), {timeProgram, "-f", "%M", "-o", rssFile});
  const auto began = std::chrono::steady_clock::now();
  // Open across the exec for this one child only: set again right after.
  const int inheritFlags = inheritFd >= 0 ? ::fcntl(inheritFd, F_GETFD) : -1;
  if (inheritFlags >= 0) (void)::fcntl(inheritFd, F_SETFD, inheritFlags & ~FD_CLOEXEC);
  const pid_t pid = spawnProgram(argv, {}, in, out);
  if (inheritFlags >= 0) (void)::fcntl(inheritFd, F_SETFD, inheritFlags);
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
    if (got < 0 && errno != EINTR) {
      ADD_FAILURE() << "cannot wait for kx-ssh";
      return run;
    }
    if (std::chrono::steady_clock::now() >= until) {
      ADD_FAILURE() << "kx-ssh did not exit within " << hangLimit.count() << " s";
      stopProgram(pid);
      return run;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  run.took = std::chrono::steady_clock::now() - began;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (measured) {
    // time(1) exits with the program's own status and writes the figure
    // last in its report (a killed program adds a line before it).
    const std::string report = readFile(rssFile);
    const std::size_t last = report.find_last_not_of('\n');
    const std::size_t begin = last == std::string::npos ? 0 : report.find_last_of('\n', last);
    const std::string figure =
        last == std::string::npos ? "" : report.substr(begin == std::string::npos ? 0 : begin + 1, last + 1);
    if (!figure.empty() && figure.find_first_not_of("0123456789") == std::string::npos) {
      run.maxRssKiB = std::stol(figure);
    }
  }
  run.line = readFile(dir / "response.json");
  if (!run.line.empty() && run.line.find('\n') == run.line.size() - 1) {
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

}  // namespace kxtest
