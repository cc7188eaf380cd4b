// Whole-process wall time of a normalize_key request to kx-ssh, beside the
// same work done by ssh-keygen: reading a plain key (`ssh-keygen -y`) and
// decrypting an encrypted one (`ssh-keygen -y -P`, same KDF rounds). Keys
// are made at start-up by ssh-keygen with its defaults (16 bcrypt rounds,
// aes256-ctr) in a temporary directory.
//
// With --bounds (first argument), instead: the CPU time kx-ssh spends on the
// worst input each work bound admits (key derivations at their bound, the
// largest DSA key), each run taking seconds. The keys' bodies do not
// decrypt, which is found only once the derivation has run in full, so the
// cost is that of a key that does.
//   build/bench/normalize_key_bench --bounds
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "sshexec/codec/base64.h"
#include "sshexec/keys/keyimport.h"
#include "sshexec/keys/openssh_key.h"
#include "sshexec/keys/pem.h"

namespace {

constexpr const char* fixturePassphrase = "correct horse battery";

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
    std::vector<std::string> args = {"ssh-keygen", "-q", "-N", encrypted ? fixturePassphrase : "", "-f", key.file};
    args.insert(args.end(), keygenArgs.begin(), keygenArgs.end());
    if (!run(args, "", "")) std::abort();
    std::ifstream in(key.file);
    std::ostringstream text;
    text << in.rdbuf();
    key.request = R"({"op":"normalize_key","privateKeyB64":")" + sshexec::base64Encode(text.str()) + "\"";
    if (encrypted) key.request += std::string(R"(,"passphrase":")") + fixturePassphrase + "\"";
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
  if (key.encrypted) args.insert(args.begin() + 2, {"-P", fixturePassphrase});
  for (auto _ : state) {
    if (!run(args, "", "ssh-")) {
      state.SkipWithError("ssh-keygen did not read the key");
      break;
    }
  }
}

// Runs kx-ssh on `request`; its standard output goes to `out`, and its CPU
// time (user and system, all threads) to `cpuSeconds`.
bool runKxSsh(const std::string& request, std::string& out, double& cpuSeconds) {
  int in[2];
  int pipeOut[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(pipeOut, O_CLOEXEC) != 0) return false;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(pipeOut[1], 1);
    execl(KX_BINARY, KX_BINARY, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(pipeOut[1]);
  const bool wrote = write(in[1], request.data(), request.size()) == static_cast<ssize_t>(request.size());
  close(in[1]);
  out.clear();
  char buf[8192];
  for (ssize_t n; (n = read(pipeOut[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(pipeOut[0]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  return wrote && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string normalizeRequest(const std::string& key, const std::string& passphrase) {
  std::string request = R"({"op":"normalize_key","privateKeyB64":")" + sshexec::base64Encode(key) + "\"";
  if (!passphrase.empty()) request += R"(,"passphrase":")" + passphrase + "\"";
  return request + "}";
}

std::string pemText(const std::string& type, const std::string& der) {
  sshexec::PemBlock block;
  block.type = type;
  block.bytes = sshexec::SecretBytes(der);
  return std::string(sshexec::encodePemBlock(block).view());
}

// An encrypted PKCS #8 key under the key derivation `pbe` (taken over),
// whose body no passphrase opens.
std::string encryptedPkcs8Under(X509_ALGOR* pbe) {
  if (!pbe) std::abort();
  X509_SIG* sig = X509_SIG_new();
  X509_ALGOR* alg = nullptr;
  ASN1_OCTET_STRING* data = nullptr;
  X509_SIG_getm(sig, &alg, &data);
  X509_ALGOR_copy(alg, pbe);
  const unsigned char body[64] = {};
  ASN1_OCTET_STRING_set(data, body, sizeof body);
  unsigned char* out = nullptr;
  const int n = i2d_X509_SIG(sig, &out);
  std::string der(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  X509_SIG_free(sig);
  X509_ALGOR_free(pbe);
  return pemText("ENCRYPTED PRIVATE KEY", der);
}

// `text`, an encrypted OpenSSH key, asking for `rounds` bcrypt rounds: the
// passphrase then derives another key, and the check words refute it.
std::string withBcryptRounds(const std::string& text, uint32_t rounds) {
  auto block = sshexec::decodePemBlock(text);
  if (!block) std::abort();
  auto container = sshexec::readOpenSshContainer(block->bytes.span());
  if (!container) std::abort();
  // The rounds are the last four bytes of the KDF options.
  const std::size_t at = static_cast<std::size_t>(container->kdfOptions.data() - block->bytes.data()) +
                         container->kdfOptions.size() - 4;
  for (int i = 0; i < 4; ++i) block->bytes.data()[at + i] = static_cast<unsigned char>(rounds >> (24 - 8 * i));
  return std::string(sshexec::encodePemBlock(*block).view());
}

// DER of a PKCS #8 DSA key whose modulus and private number each have
// `bits` bits (all ones, as large as they come).
std::string largestDsaKey(int bits) {
  const auto tlv = [](unsigned char tag, const std::string& body) {
    std::string length;
    for (std::size_t n = body.size(); n > 0; n >>= 8) length.insert(length.begin(), static_cast<char>(n & 0xff));
    if (body.size() < 0x80) length = std::string(1, static_cast<char>(body.size()));
    else length.insert(length.begin(), static_cast<char>(0x80 | length.size()));
    return std::string(1, static_cast<char>(tag)) + length + body;
  };
  const std::string big = tlv(0x02, std::string(1, '\0') + std::string(static_cast<std::size_t>(bits / 8), '\xff'));
  const std::string q = tlv(0x02, std::string(1, '\0') + std::string(20, '\xff'));
  unsigned char* oid = nullptr;
  const int oidBytes = i2d_ASN1_OBJECT(OBJ_nid2obj(NID_dsa), &oid);
  const std::string dsaOid(reinterpret_cast<const char*>(oid), static_cast<std::size_t>(oidBytes));
  OPENSSL_free(oid);
  const std::string params = tlv(0x30, big + q + tlv(0x02, "\x02"));
  return tlv(0x30, tlv(0x02, std::string(1, '\0')) + tlv(0x30, dsaOid + params) + tlv(0x04, big));
}

struct BoundCase {
  std::string name;
  std::string request;
};

void kxSshAtBound(benchmark::State& state, const BoundCase& c) {
  double cpu = 0;
  double wall = 0;
  for (auto _ : state) {
    std::string out;
    double seconds = 0;
    const auto start = std::chrono::steady_clock::now();
    const bool ran = runKxSsh(c.request, out, seconds);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    // The input must have been admitted and worked on, then refused.
    if (!ran || out.find("\"error\"") == std::string::npos || out.find("exceed") != std::string::npos) {
      state.SkipWithError(("unexpected answer: " + out).c_str());
      break;
    }
    state.SetIterationTime(seconds);
    state.SetLabel(out.substr(out.find("\"error\"")).substr(0, 110));
    cpu += seconds;
    wall += elapsed.count();
  }
  state.counters["cpu_s"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
  state.counters["wall_s"] = benchmark::Counter(wall, benchmark::Counter::kAvgIterations);
}

std::vector<BoundCase> boundCases(Keys& keys) {
  using sshexec::maxBcryptWork;
  using sshexec::maxPbeWork;
  using sshexec::maxPbkdf2Work;
  using sshexec::maxScryptWork;
  const auto pbkdf2 = [](int prf, uint64_t iterations) {
    return encryptedPkcs8Under(
        PKCS5_pbe2_set_iv(EVP_aes_256_cbc(), static_cast<int>(iterations), nullptr, 0, nullptr, prf));
  };
  const auto scrypt = [](uint64_t n, uint64_t r, uint64_t p) {
    return encryptedPkcs8Under(PKCS5_pbe2_set_scrypt(EVP_aes_256_cbc(), nullptr, 0, nullptr, n, r, p));
  };
  std::ifstream in(keys.make("bcrypt", {"-t", "ed25519", "-a", "2"}, true).file);
  std::ostringstream sshKey;
  sshKey << in.rdbuf();
  const std::vector<std::pair<std::string, std::string>> keyTexts = {
      // aes256-ctr takes two 32-byte blocks of key and IV.
      {"bcrypt/aes256-ctr/" + std::to_string(maxBcryptWork / 2) + " rounds",
       withBcryptRounds(sshKey.str(), static_cast<uint32_t>(maxBcryptWork / 2))},
      // A 32-byte key is one block of SHA-512 and two of SHA-512/224, the
      // slowest HMACs OpenSSL offers for PBKDF2.
      {"pbkdf2/hmacWithSHA512/aes-256-cbc/" + std::to_string(maxPbkdf2Work) + " iterations",
       pbkdf2(NID_hmacWithSHA512, maxPbkdf2Work)},
      {"pbkdf2/hmacWithSHA512-224/aes-256-cbc/" + std::to_string(maxPbkdf2Work / 2) + " iterations",
       pbkdf2(NID_hmacWithSHA512_224, maxPbkdf2Work / 2)},
      // Triple DES: two SHA-1 blocks of key, one of IV.
      {"pkcs12/sha1-3des/" + std::to_string(maxPbeWork / 3) + " iterations",
       encryptedPkcs8Under(PKCS5_pbe_set(NID_pbe_WithSHA1And3_Key_TripleDES_CBC, static_cast<int>(maxPbeWork / 3),
                                         nullptr, 0))},
      {"scrypt/N=2^14,r=8,p=" + std::to_string(maxScryptWork / (8 << 14)), scrypt(1 << 14, 8, maxScryptWork / (8 << 14))},
      // The most memory the bound admits (31.5 MiB), with p filling the work.
      {"scrypt/N=2^14,r=15,p=" + std::to_string(maxScryptWork / (15 << 14)),
       scrypt(1 << 14, 15, maxScryptWork / (15 << 14))},
      {"dsa/" + std::to_string(sshexec::maxFfcKeyBits - sshexec::maxFfcKeyBits % 8) + " bits",
       pemText("PRIVATE KEY", largestDsaKey(sshexec::maxFfcKeyBits))},
  };
  std::vector<BoundCase> cases;
  for (const auto& [name, text] : keyTexts) {
    const bool encrypted = !name.starts_with("dsa/");
    cases.push_back({name, normalizeRequest(text, encrypted ? fixturePassphrase : "")});
  }
  return cases;
}

}  // namespace

int main(int argc, char** argv) {
  Keys keys;
  if (argc > 1 && std::string_view(argv[1]) == "--bounds") {
    argv[1] = argv[0];
    --argc;
    ++argv;
    for (const BoundCase& c : boundCases(keys)) {
      benchmark::RegisterBenchmark(("kx-ssh normalize_key at bound/" + c.name).c_str(), kxSshAtBound, c)
          ->UseManualTime()
          ->Unit(benchmark::kSecond)
          ->Iterations(1)
          ->Repetitions(3)
          ->ReportAggregatesOnly(true)
          ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
  }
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
