// The request/response frame: decoding rules, the response encoding, the
// size bound, the zeroed body, and the process's exit status and stderr.
#include "sshexec/helper.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "sshexec/io.h"

namespace sshexec {
namespace {

// The line of an error-only response.
std::string errorLine(const std::string& quotedError) {
  // Builds the exact line for a response that carries only an error. stdout, stderr, exitCode,
  // bytesOut, durationMs, hostKeyFp and newHostKey appear even when zero or empty, while
  // truncated, recording, castB64 and normalizedKeyB64 are left out. quotedError must already be
  // JSON string text, quotes included.
  return R"({"stdout":"","stderr":"","exitCode":0,"bytesOut":0,"durationMs":0,"hostKeyFp":"","newHostKey":false,"error":)" +
         quotedError + "}\n";
}

// Feeds body through RunHelper using in-memory streams and returns what was written. A bad request
// must still leave RunHelper's own result empty, because the failure belongs in the response line
// and not in the return value.
std::string run(const std::string& body) {
  StringSource in(body);
  StringSink out;
  const Error err = RunHelper(in, out);
  EXPECT_FALSE(err) << err.message();
  return out.bytes;
}

TEST(RunHelper, AnswersEveryBodyWithOneLine) {
  struct Case {
    std::string body;   // standard input
    std::string error;  // the response's error as JSON text (exact) ...
    bool prefixOnly;    // ... or only its beginning, where the reader words it
  };
  const Case cases[] = {
      {"", R"("kx-ssh: bad request: EOF")", false},
      {" \n\t\r ", R"("kx-ssh: bad request: EOF")", false},
      {"null", R"("kx-ssh: bad request: request must be a JSON object")", false},
      {" \n null \n\n", R"("kx-ssh: bad request: request must be a JSON object")", false},
      {"[]", R"("kx-ssh: bad request: type mismatch)", true},
      {"\"exec\"", R"("kx-ssh: bad request: type mismatch)", true},
      {"true", R"("kx-ssh: bad request: type mismatch)", true},
      {"{} {}", R"("kx-ssh: bad request: multiple JSON values")", false},
      {"{}\n[1]", R"("kx-ssh: bad request: multiple JSON values")", false},
      {"{} x", R"("kx-ssh: bad request: trailing data: parse error)", true},
      {"{} {", R"("kx-ssh: bad request: trailing data: unexpected EOF")", false},
      // A byte order mark is no JSON white space; nor is a lone byte of one
      // a value cut short.
      {"\xEF\xBB\xBF{}", R"("kx-ssh: bad request: parse error)", true},
      {"\xEF\xBB\xBFnull", R"("kx-ssh: bad request: parse error)", true},
      {"\xEF\xBB", R"("kx-ssh: bad request: parse error)", true},
      {"{}\xEF\xBB\xBF{}", R"("kx-ssh: bad request: trailing data: parse error)", true},
      {"{}\xEF", R"("kx-ssh: bad request: trailing data: parse error)", true},
      {"{\"op\":", R"("kx-ssh: bad request: unexpected EOF")", false},
      {"{\"op\":\"exe", R"("kx-ssh: bad request: unexpected EOF")", false},
      {"{\"op\" \"exec\"}", R"("kx-ssh: bad request: parse error)", true},
      {R"({"foo":1})", R"("kx-ssh: bad request: unknown member \"foo\"")", false},
      {R"({"port":"22"})", R"("kx-ssh: bad request: type mismatch: member \"port\" takes an integer, not string")", false},
      {R"({"port":22.0})", R"("kx-ssh: bad request: type mismatch: member \"port\" takes an integer, not number 22.0")", false},
      {R"({"timeoutS":1e3})", R"("kx-ssh: bad request: type mismatch: member \"timeoutS\" takes an integer, not number 1e3")", false},
      {R"({"agentFD":9223372036854775808})", R"("kx-ssh: bad request: member \"agentFD\": 9223372036854775808 is out of the signed 64-bit range")", false},
      {R"({"host":["a"]})", R"("kx-ssh: bad request: type mismatch: member \"host\" takes a string, not array")", false},
      {R"({"returnCast":"true"})", R"("kx-ssh: bad request: type mismatch: member \"returnCast\" takes a boolean, not string")", false},
      {R"({"op":"Exec"})", R"("kx-ssh: unsupported operation \"Exec\"")", false},
      {R"({"op":"NORMALIZE_KEY"})", R"("kx-ssh: unsupported operation \"NORMALIZE_KEY\"")", false},
      {R"({"op":"a\"b\u0000<"})", R"("kx-ssh: unsupported operation \"a\\\"b\\x00\u003c\"")", false},
  };
  for (const Case& c : cases) {
    // Tags any failure with the body that caused it.
    SCOPED_TRACE(c.body);
    const std::string line = run(c.body);
    if (c.prefixOnly) {
      // rfind(prefix, 0) == 0 is a starts-with test. The prefix is the expected line minus its
      // closing "}\n", so it ends inside the error string where the reader's own wording goes on.
      // For "[]", for example, it ends at "error":"kx-ssh: bad request: type mismatch.
      EXPECT_EQ(line.rfind(errorLine(c.error).substr(0, errorLine(c.error).size() - 2), 0), 0u) << line;
      // Whatever the wording, the response is exactly one line: one newline, and it is the last
      // byte.
      EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
      EXPECT_EQ(line.back(), '\n');
    } else {
      EXPECT_EQ(line, errorLine(c.error));
    }
  }
}

// Names are matched exactly first and case-insensitively otherwise, so Op, PASSPHRASE and
// hostkeypolicy all land in their fields. A negative timeoutS and an agentFD of exactly INT64_MAX
// are both accepted.
TEST(DecodeHelperRequest, ReadsEveryMemberWithCaseInsensitiveFallback) {
  const std::string body = R"({"Op":"normalize_key","PASSPHRASE":"pw","host":"h","user":"u","port":2222,
    "hostkeypolicy":"strict","command":"ls -l","timeoutS":-5,"knownHostsPath":"/k","recordPath":"/r",
    "returnCast":true,"agentFD":9223372036854775807,"privateKeyB64":"a2V5"})";
  StringSource in(body);
  HelperRequest req;
  // A false Error means success.
  ASSERT_FALSE(decodeHelperRequest(in, req));
  EXPECT_EQ(req.Op, "normalize_key");
  EXPECT_EQ(req.Passphrase, "pw");
  EXPECT_EQ(req.Host, "h");
  EXPECT_EQ(req.User, "u");
  EXPECT_EQ(req.Port, 2222);
  // The member spelt hostkeypolicy fills the field HostKey.
  EXPECT_EQ(req.HostKey, "strict");
  EXPECT_EQ(req.Command, "ls -l");
  EXPECT_EQ(req.TimeoutS, -5);
  EXPECT_EQ(req.KnownHostsPath, "/k");
  EXPECT_EQ(req.RecordPath, "/r");
  EXPECT_TRUE(req.ReturnCast);
  EXPECT_EQ(req.AgentFD, INT64_MAX);
  EXPECT_EQ(req.PrivateKeyB64, "a2V5");
}

TEST(DecodeHelperRequest, MatchesNamesUnderUnicodeCaseFolding) {
  // The Kelvin sign folds to k and the long s to s, as in Go's encoding/json.
  StringSource in(R"({"ho\u017ft":"h","\u212anownHostsPath":"/k"})");
  HelperRequest req;
  const Error err = decodeHelperRequest(in, req);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(req.Host, "h");
  EXPECT_EQ(req.KnownHostsPath, "/k");

  // Other letters outside ASCII match nothing.
  StringSource accented(R"({"h\u00f3st":"h"})");
  HelperRequest req2;
  // The error message holds the decoded name as raw UTF-8 (ó as C3 B3), not JSON-escaped, because
  // it comes straight from the decoder.
  EXPECT_EQ(decodeHelperRequest(accented, req2).message(), "unknown member \"h\xc3\xb3st\"");
}

TEST(DecodeHelperRequest, NullLeavesZeroValues) {
  // INT64_MIN is accepted, so the signed 64-bit range is inclusive at both ends, while
  // 9223372036854775808 is refused in the case table above.
  StringSource in(R"({"op":null,"port":null,"returnCast":null,"agentFD":-9223372036854775808})");
  HelperRequest req;
  ASSERT_FALSE(decodeHelperRequest(in, req));
  EXPECT_EQ(req.Op, "");
  EXPECT_EQ(req.Port, 0);
  EXPECT_FALSE(req.ReturnCast);
  EXPECT_EQ(req.AgentFD, INT64_MIN);
}

TEST(DecodeHelperRequest, KeepsNulBytesForTheirUsersToRefuse) {
  StringSource in(R"({"host":"a\u0000b"})");
  HelperRequest req;
  ASSERT_FALSE(decodeHelperRequest(in, req));
  // The length argument 3 is needed because a plain "a\0b" literal would stop at the NUL.
  EXPECT_EQ(req.Host, std::string("a\0b", 3));
}

// {"command":"xxx..."} padded to exactly `size` bytes.
std::string bodyOfSize(std::size_t size) {
  // The head is 12 bytes and the tail 2, so size must be at least 14 and the command gets size -
  // 14 bytes of x.
  const std::string head = R"({"command":")", tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST(DecodeHelperRequest, AcceptsExactlyTheLimit) {
  const std::string body = bodyOfSize(maxHelperRequestBytes);
  // Pins the limit at 1048576 bytes, which also appears in the error text checked below.
  ASSERT_EQ(body.size(), 1048576u);
  StringSource in(body);
  HelperRequest req;
  const Error err = decodeHelperRequest(in, req);
  ASSERT_FALSE(err) << err.message();
  // At exactly the limit the whole command survives: 1048576 - 14 bytes of x.
  EXPECT_EQ(req.Command, std::string(body.size() - 14, 'x'));
}

TEST(DecodeHelperRequest, RefusesOneByteMoreAndReadsNoFurther) {
  // Covers one byte over the limit and a body three times the limit.
  for (std::size_t size : {maxHelperRequestBytes + 1, 3 * maxHelperRequestBytes}) {
    SCOPED_TRACE(size);
    const std::string body = bodyOfSize(size);
    StringSource in(body);
    HelperRequest req;
    EXPECT_EQ(decodeHelperRequest(in, req).message(), "request exceeds 1048576-byte limit");
    // The decoder stops after limit + 1 bytes, the least needed to see the excess, even when 3 MiB
    // are waiting.
    EXPECT_EQ(in.consumed(), 1048577u);
  }
}

// The three-argument overload hands back the buffer it read into. On success, on every decode
// error and on oversize, that buffer must end non-empty and all zero, so the passphrase and key
// bytes it held are not left behind.
TEST(DecodeHelperRequest, ZeroesTheBodyOnEveryWayOut) {
  const std::string bodies[] = {
      R"({"passphrase":"hunter2","privateKeyB64":"c2VjcmV0"})",  // success
      R"({"passphrase":"hunter2",)",                             // cut short
      R"({"passphrase":"hunter2","bad":1})",                     // unknown member
      R"({"passphrase":"hunter2"} {})",                          // multiple values
      "null",
      bodyOfSize(maxHelperRequestBytes + 1),                     // too large
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body.substr(0, 40));
    StringSource in(body);
    HelperRequest req;
    std::vector<char> buffer;
    (void)decodeHelperRequest(in, req, buffer);
    // Without this, all_of on an empty buffer would pass vacuously.
    ASSERT_FALSE(buffer.empty());
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](char c) { return c == 0; }));
  }
}

// A source that fails after handing out some bytes.
class FailingSource final : public ByteSource {
 public:
  // The first call with room hands out a single '{' and every later call fails with EIO. The
  // decoder therefore meets a read error partway through an object, and this must be reported as a
  // read failure, not as EOF.
  ErrorOr<std::size_t> read(char* buf, std::size_t size) override {
    if (calls_++ == 0 && size > 0) {
      buf[0] = '{';
      return 1;
    }
    return Error::fromErrno(EIO);
  }

 private:
  int calls_ = 0;
};

TEST(RunHelper, ReportsAReadFailure) {
  FailingSource in;
  StringSink out;
  ASSERT_FALSE(RunHelper(in, out));
  EXPECT_EQ(out.bytes, errorLine(R"("kx-ssh: bad request: read request: input/output error")"));
}

// A source whose reading runs out of memory.
class ThrowingSource final : public ByteSource {
 public:
  // Throws on every call, so the exception starts inside the decoder's first read.
  ErrorOr<std::size_t> read(char*, std::size_t) override { throw std::bad_alloc(); }
};

TEST(RunHelper, AnExceptionWhileDecodingStillGetsExactlyOneResponse) {
  ThrowingSource in;
  StringSink out;
  // RunHelper catches the exception, writes it as an internal error using what(), and still
  // returns no error of its own.
  ASSERT_FALSE(RunHelper(in, out));
  EXPECT_EQ(out.bytes, errorLine(R"("kx-ssh: internal error: std::bad_alloc")"));
}

TEST(WriteResp, WritesEveryMemberInOrderAndEscapesExactly) {
  HelperResponse resp;
  resp.Stdout = "b3V0";
  resp.Stderr = "ZXJy";
  resp.ExitCode = -1;
  resp.BytesOut = INT64_MAX;
  resp.Truncated = true;
  resp.DurationMs = 1234;
  resp.HostKeyFP = "SHA256:abc+/";
  resp.NewHostKey = true;
  resp.Recording = "/tmp/<r>&\xe2\x80\xa8\xe2\x80\xa9.cast";
  resp.CastB64 = "Y2FzdA==";
  resp.NormalizedKeyB64 = "a2V5";
  resp.Error = "bad \xff\xfe\x01\"\\\n\ttext";
  StringSink out;
  ASSERT_FALSE(writeResp(out, resp));
  EXPECT_EQ(out.bytes,
            R"({"stdout":"b3V0","stderr":"ZXJy","exitCode":-1,"bytesOut":9223372036854775807,"truncated":true,)"
            R"("durationMs":1234,"hostKeyFp":"SHA256:abc+/","newHostKey":true,)"
            R"("recording":"/tmp/\u003cr\u003e\u0026\u2028\u2029.cast","castB64":"Y2FzdA==","normalizedKeyB64":"a2V5",)"
            R"("error":"bad \ufffd\ufffd\u0001\"\\\n\ttext"})"
            "\n");
}

// A sink that takes fewer bytes than offered, or fails.
class ShortSink final : public ByteSink {
 public:
  explicit ShortSink(Error err = Error()) : err_(std::move(err)) {}
  // Counts each call, then either returns the stored error or claims one byte fewer than offered.
  ErrorOr<std::size_t> write(std::string_view data) override {
    ++writes;
    if (err_) return err_;
    return data.size() - 1;
  }
  int writes = 0;

 private:
  Error err_;
};

// A single write that falls short is reported as "short write", with no second attempt. A failing
// sink's own error is passed back unchanged, so errorIs matches it and its message is the system
// text.
TEST(WriteResp, ReportsShortWritesAndSinkErrorsAfterOneWrite) {
  ShortSink shortSink;
  StringSource in("{\"op\":\"nope\"}");
  EXPECT_EQ(RunHelper(in, shortSink).message(), "short write");
  EXPECT_EQ(shortSink.writes, 1);

  const Error broken = Error::fromErrno(EPIPE);
  ShortSink failing(broken);
  StringSource in2("{}");
  const Error err = RunHelper(in2, failing);
  EXPECT_TRUE(errorIs(err, broken));
  EXPECT_EQ(err.message(), "broken pipe");
}

// runAll runs cleanups last-registered first and carries on past one that throws. It also empties
// the list: the destructor then runs only "4", giving "314" and not a repeat of 3 and 1.
TEST(Cleanups, RunLastRegisteredFirstEvenWhenOneThrows) {
  std::string order;
  {
    Cleanups cleanups;
    cleanups.add([&] { order += "1"; });
    cleanups.add([&] { throw std::runtime_error("x"); });
    cleanups.add([&] { order += "3"; });
    cleanups.runAll();
    EXPECT_EQ(order, "31");
    cleanups.add([&] { order += "4"; });
  }  // the destructor runs what is left
  EXPECT_EQ(order, "314");
}

// The built executable, run as the host application runs it.
struct ProcessResult {
  // Stays -1 unless the child exited normally.
  int status = -1;
  std::string stderrText;
};

// Runs kx-ssh with `input` on stdin and `stdoutFd` as its standard output.
ProcessResult runBinary(const std::string& input, int stdoutFd) {
  // O_CLOEXEC keeps these pipe ends out of the child, except the copies dup2 installs as 0 and 2,
  // which lose that flag. In the child, _exit(127) runs only if execl fails.
  int in[2], err[2];
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(stdoutFd, 1);
    ::dup2(err[1], 2);
    ::execl(KX_BINARY, "kx-ssh", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(err[1]);
  // All input goes in one write, and closing the write end afterwards gives the child EOF on
  // stdin.
  EXPECT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(in[1]);
  ProcessResult result;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(err[0], buf, sizeof buf)) > 0) result.stderrText.append(buf, static_cast<std::size_t>(n));
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // stderr has already reached EOF, which happens once the child has exited or closed it, so
  // waitpid only reaps the child here.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Empty stdin is a bad request, not a failure of the program. It gets the EOF response on stdout,
// status 0 and nothing on stderr.
TEST(Main, EmptyInputGivesTheEofResponseAndStatusZero) {
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const ProcessResult r = runBinary("", out[1]);
  ::close(out[1]);
  char buf[4096];
  // One read is enough because the child has exited and its short line is already in the pipe.
  const ssize_t n = ::read(out[0], buf, sizeof buf);
  ::close(out[0]);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.stderrText, "");
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0),
            errorLine(R"("kx-ssh: bad request: EOF")"));
}

TEST(Main, ShortWriteGivesStatusOneAndOneStderrLine) {
  // A non-blocking pipe of one page takes only part of a longer line.
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
#ifdef F_SETPIPE_SZ
  // Where the kernel allows it, the pipe is shrunk to one page. The real size is then read back,
  // since it may be larger.
  ASSERT_GE(::fcntl(out[1], F_SETPIPE_SZ, 4096), 4096);
#endif
  const int capacity = ::fcntl(out[1], F_GETPIPE_SZ);
  // Non-blocking, so the child's write returns partly done instead of waiting. Nobody reads out[0]
  // before the child exits.
  ASSERT_EQ(::fcntl(out[1], F_SETFL, O_NONBLOCK), 0);
  // The op name alone is 1000 bytes longer than the pipe holds, so the echoed error line cannot
  // fit.
  const std::string longOp(static_cast<std::size_t>(capacity) + 1000, 'x');
  const ProcessResult r = runBinary(R"({"op":")" + longOp + R"("})", out[1]);
  ::close(out[1]);
  ::close(out[0]);
  EXPECT_EQ(r.status, 1);
  // A short write gives status 1 and exactly one stderr line prefixed with kx-ssh.
  EXPECT_EQ(r.stderrText, "kx-ssh: short write\n");
}

TEST(Main, WriteErrorGivesStatusOneAndTheSystemText) {
  // Every write to /dev/full fails with ENOSPC, which exercises a sink error rather than a short
  // write.
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (full < 0) GTEST_SKIP() << "no /dev/full on this system";
  const ProcessResult r = runBinary("{}", full);
  ::close(full);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.stderrText, "kx-ssh: no space left on device\n");
}

}  // namespace
}  // namespace sshexec
