// Cost of host key trust per connection: the locked check of a presented key
// against files of growing size, and the flushed append of a new record.
#include "sshexec/trust/knownhosts.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "sshexec/base/sshlib.h"

namespace {

using namespace sshexec;

HostKey generatedKey() {
  ensureSshLibrary();
  ssh_key raw = nullptr;
  if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &raw) != SSH_OK) throw std::runtime_error("keygen");
  const SshKey key(raw);
  auto hostKey = HostKey::fromSshKey(key.get());
  if (!hostKey) throw std::runtime_error(hostKey.error().message());
  return *hostKey;
}

// A scratch directory removed when the benchmark ends.
struct Scratch {
  Scratch() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kx-bench-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    path = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

// One check of a recorded host whose record is the last of `range(0)`
// records: the whole file is read under the lock, as on every key exchange.
void BM_CallbackRecordedHost(benchmark::State& state) {
  const HostKey key = generatedKey();
  Scratch dir;
  const std::string path = dir.path + "/known_hosts";
  {
    std::ofstream out(path);
    for (int64_t i = 1; i < state.range(0); ++i) {
      out << "other" << i << ".example:22 " << marshalKey(key) << "\n";
    }
    out << "host.example:22 " << marshalKey(key) << "\n";
  }
  auto v = NewKnownHosts(path)->verifier("host.example:22", HostKeyPolicy::strict);
  for (auto _ : state) {
    Error err = v->callback("h", "a", key);
    if (err) state.SkipWithError(err.message().c_str());
  }
}
BENCHMARK(BM_CallbackRecordedHost)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// The append of a new record by commit, flushed to stable storage, into a
// file that grows by one record per iteration.
void BM_CommitNewHost(benchmark::State& state) {
  const HostKey key = generatedKey();
  Scratch dir;
  auto known = NewKnownHosts(dir.path + "/known_hosts");
  int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto v = known->verifier("host" + std::to_string(++n) + ".example:22", HostKeyPolicy::acceptNew);
    Error err = v->callback("h", "a", key);
    state.ResumeTiming();
    auto committed = v->commit();
    if (err || !committed || !committed->added) state.SkipWithError("commit did not add");
  }
}
BENCHMARK(BM_CommitNewHost)->Unit(benchmark::kMicrosecond);

// The first record of a known-hosts file: the commit creates the file, so
// its directory is flushed after the file.
void BM_CommitFirstRecord(benchmark::State& state) {
  const HostKey key = generatedKey();
  Scratch dir;
  int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto known = NewKnownHosts(dir.path + "/" + std::to_string(++n) + "/known_hosts");
    auto v = known->verifier("host.example:22", HostKeyPolicy::acceptNew);
    Error err = v->callback("h", "a", key);
    state.ResumeTiming();
    auto committed = v->commit();
    if (err || !committed || !committed->added) state.SkipWithError("commit did not add");
  }
}
BENCHMARK(BM_CommitFirstRecord)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
