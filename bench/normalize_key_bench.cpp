// Whole-process wall time of a normalize_key request to kx-ssh, beside the
// same work done by ssh-keygen: reading a plain key (`ssh-keygen -y`) and
// decrypting an encrypted one (`ssh-keygen -y -P`, same KDF rounds). Keys
// are made at start-up by ssh-keygen with its defaults (16 bcrypt rounds,
// aes256-ctr) in a temporary directory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sshexec/base64.h"

namespace {

constexpr const char* kPassphrase = "correct horse battery";

// Runs `args` with `input` on standard input; true when it exits with 0 and
// its standard output contains `expect`.
bool run(const std::vector<std::string>& args, const std::string& input, const std::string& expect) {
  int in[2];
  int out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
  const pid_t pid = fork();
  if (pid == 0) {
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(devnull, 2);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  // Requests are far below the pipe's capacity: write all, then read.
  const bool wrote = write(in[1], input.data(), input.size()) == static_cast<ssize_t>(input.size());
  close(in[1]);
  std::string got;
  char buf[8192];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return wrote && WIFEXITED(status) && WEXITSTATUS(status) == 0 && got.find(expect) != std::string::npos;
}

struct Key {
  std::string file;
  std::string request;  // the normalize_key request for it
  bool encrypted;
};

class Keys {
 public:
  Keys() {
    std::string pattern = (std::filesystem::temp_directory_path() / "normalize-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
  }
  ~Keys() { std::filesystem::remove_all(dir_); }

  Key make(const std::string& name, const std::vector<std::string>& keygenArgs, bool encrypted) {
    Key key{dir_ + "/" + name, "", encrypted};
    std::vector<std::string> args = {"ssh-keygen", "-q", "-N", encrypted ? kPassphrase : "", "-f", key.file};
    args.insert(args.end(), keygenArgs.begin(), keygenArgs.end());
    if (!run(args, "", "")) std::abort();
    std::ifstream in(key.file);
    std::ostringstream text;
    text << in.rdbuf();
    key.request = R"({"op":"normalize_key","privateKeyB64":")" + sshexec::base64Encode(text.str()) + "\"";
    if (encrypted) key.request += std::string(R"(,"passphrase":")") + kPassphrase + "\"";
    key.request += "}";
    return key;
  }

 private:
  std::string dir_;
};

void kxSsh(benchmark::State& state, const Key& key) {
  for (auto _ : state) {
    if (!run({KX_BINARY}, key.request, "\"normalizedKeyB64\"")) {
      state.SkipWithError("kx-ssh did not normalise the key");
      break;
    }
  }
}

void sshKeygen(benchmark::State& state, const Key& key) {
  std::vector<std::string> args = {"ssh-keygen", "-y", "-f", key.file};
  if (key.encrypted) args.insert(args.begin() + 2, {"-P", kPassphrase});
  for (auto _ : state) {
    if (!run(args, "", "ssh-")) {
      state.SkipWithError("ssh-keygen did not read the key");
      break;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Keys keys;
  const std::vector<std::pair<std::string, Key>> cases = {
      {"ed25519/plain", keys.make("ed25519", {"-t", "ed25519"}, false)},
      {"ed25519/encrypted", keys.make("ed25519-enc", {"-t", "ed25519"}, true)},
      {"rsa3072/plain", keys.make("rsa", {"-t", "rsa", "-b", "3072"}, false)},
      {"rsa3072/encrypted", keys.make("rsa-enc", {"-t", "rsa", "-b", "3072"}, true)},
  };
  // Repetitions with their minimum: on a shared machine the minimum is the
  // figure least disturbed by other load.
  const auto setUp = [](benchmark::internal::Benchmark* b) {
    b->UseRealTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(5)
        ->Repetitions(12)
        ->ReportAggregatesOnly(true)
        ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
  };
  for (const auto& [name, key] : cases) {
    setUp(benchmark::RegisterBenchmark(("kx-ssh normalize_key/" + name).c_str(), kxSsh, key));
    setUp(benchmark::RegisterBenchmark(
        ("ssh-keygen -y" + std::string(key.encrypted ? " -P/" : "/") + name).c_str(), sshKeygen, key));
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
