// libFuzzer target: what the server says about the command's end, and the
// response line it ends up in. Any exit status and any exit-signal name
// must map to the documented exit code; any output bytes and any text the
// server slips into an error (a disconnect reason, a banner the SSH library
// quotes) must give exactly one JSON line from which the host gets every
// byte of output back and the error text with U+FFFD for each byte that is
// not valid UTF-8, and no raw control, markup or line-separator character.
//
// Input, taken apart by FuzzedDataProvider: which of exit status and exit
// signal the server sent, the status (as the 32-bit wire value), the signal
// name, standard output, standard error, whether an error text comes back
// and that text (all arbitrary bytes).
#include <fuzzer/FuzzedDataProvider.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sshexec/codec/base64.h"
#include "sshexec/exec/connection.h"
#include "sshexec/base/errors.h"
#include "sshexec/helper/helper.h"
#include "sshexec/base/io.h"
#include "sshexec/output/recording.h"
#include "sshexec/helper/response.h"
#include "sshexec/exec/sshexec.h"
#include "utf8_model.h"

namespace sshexec {
namespace {

// The signals whose numbers make an exit code, with this system's numbers.
struct NamedSignal {
  std::string_view name;
  int number;
};
constexpr NamedSignal numbered[] = {
    {"ABRT", SIGABRT}, {"ALRM", SIGALRM}, {"FPE", SIGFPE},   {"HUP", SIGHUP},   {"ILL", SIGILL},  {"INT", SIGINT},
    {"KILL", SIGKILL}, {"PIPE", SIGPIPE}, {"QUIT", SIGQUIT}, {"SEGV", SIGSEGV}, {"TERM", SIGTERM},
};

std::int64_t expectedExit(const std::optional<std::uint32_t>& status, const std::optional<std::string>& signal) {
  if (status) return *status;
  if (!signal) return -1;
  for (const NamedSignal& s : numbered) {
    if (s.name == *signal) return 128 + s.number;
  }
  return 128;
}

std::string decoded(const nlohmann::json& member) {
  if (!member.is_string()) std::abort();
  std::string out;
  if (base64Decode(member.get<std::string>(), out)) std::abort();
  return out;
}

}  // namespace
}  // namespace sshexec

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sshexec;
  FuzzedDataProvider in(data, size);
  const bool sentStatus = in.ConsumeBool();
  const bool sentSignal = in.ConsumeBool();
  const bool failed = in.ConsumeBool();
  const auto wireStatus = in.ConsumeIntegral<std::uint32_t>();
  std::string signalBytes = in.ConsumeRandomLengthString(64);
  std::string out = in.ConsumeRandomLengthString(4096);
  std::string err = in.ConsumeRandomLengthString(4096);
  const std::string serverText = in.ConsumeRemainingBytesAsString();

  // The SSH library hands the status over as an int and the signal name as
  // a C string (its bytes up to the first NUL).
  std::optional<std::uint32_t> status;
  if (sentStatus) status = static_cast<std::uint32_t>(static_cast<int>(wireStatus));
  std::optional<std::string> signal;
  if (sentSignal) signal = std::string(signalBytes.c_str());

  const std::int64_t exit = exitCodeFor(status, signal);
  if (exit != expectedExit(status, signal)) std::abort();
  if (signal && exitCodeForSignal(*signal) != expectedExit(std::nullopt, signal)) std::abort();

  // The outcome as Exec builds it: a result, and maybe the error of a
  // connection that went away with the server's reason in the library's
  // message.
  ExecResult outcome;
  Result result;
  result.Stdout = out;
  result.Stderr = err;
  result.ExitCode = exit;
  result.BytesOut = static_cast<std::int64_t>(out.size() + err.size());
  result.HostKeyFP = "SHA256:" + base64EncodeUnpadded(signalBytes);
  outcome.result = result;
  std::string wantError;
  if (failed) {
    outcome.err = errorf("sshexec: run: %w", errorf("connection lost: %s", serverText));
    wantError = "sshexec: run: connection lost: " + serverText;
    if (outcome.err.message() != wantError) std::abort();
  }
  auto cast = std::make_shared<CastMemory>();
  if (!serverText.empty() && !cast->write(serverText)) std::abort();

  StringSink sink;
  if (writeResp(sink, execResponse(outcome, cast))) std::abort();

  // One line, ending in its only LF, with nothing raw that a careless
  // reader or an HTML page could trip over.
  const std::string& line = sink.bytes;
  if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) std::abort();
  for (std::size_t i = 0; i + 1 < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c < 0x20 || c == '<' || c == '>' || c == '&') std::abort();
  }
  if (line.find("\xE2\x80\xA8") != std::string::npos || line.find("\xE2\x80\xA9") != std::string::npos) {
    std::abort();
  }

  const auto got = nlohmann::json::parse(line);
  if (!got.is_object()) std::abort();
  if (decoded(got.at("stdout")) != out || decoded(got.at("stderr")) != err) std::abort();
  if (!serverText.empty() && decoded(got.at("castB64")) != serverText) std::abort();
  if (serverText.empty() && got.contains("castB64")) std::abort();
  if (got.at("exitCode").get<std::int64_t>() != exit) std::abort();
  if (got.at("bytesOut").get<std::int64_t>() != result.BytesOut) std::abort();
  if (got.at("hostKeyFp").get<std::string>() != result.HostKeyFP) std::abort();
  if (failed) {
    if (got.at("error").get<std::string>() != kxfuzz::withReplacements(wantError)) std::abort();
  } else if (got.contains("error")) {
    std::abort();
  }
  return 0;
}
