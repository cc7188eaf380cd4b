// The request/response frame: decoding rules, the response encoding, the
// size bound, the zeroed body, and the process's exit status and stderr.
#include "sshexec/helper/helper.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "sshexec/codec/base64.h"
#include "sshexec/base/io.h"
#include "sshexec/output/recording.h"
#include "sshexec/helper/request_testing.h"
#include "sshexec/helper/response_testing.h"
#include "support/posix.h"
#include "support/scratch_dir.h"

namespace sshexec {
namespace {

using namespace std::string_literals;

// The beginning of an error-only response, up to its error.
const std::string errorHead =
    R"({"stdout":"","stderr":"","exitCode":0,"bytesOut":0,"durationMs":0,"hostKeyFp":"","newHostKey":false,"error":)";

// The line of an error-only response: the error, then its kind.
std::string errorLine(const std::string& quotedError, const std::string& kind) {
  return errorHead + quotedError + R"(,"errorKind":")" + kind + "\"}\n";
}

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
  // Every one of them is a bad request.
  const std::string kindTail = R"(","errorKind":"bad_request"})" "\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string line = run(c.body);
    if (c.prefixOnly) {
      EXPECT_EQ(line.rfind(errorHead + c.error, 0), 0u) << line;
      EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
      EXPECT_TRUE(line.size() >= kindTail.size() && line.compare(line.size() - kindTail.size(), kindTail.size(),
                                                                 kindTail) == 0)
          << line;
    } else {
      EXPECT_EQ(line, errorLine(c.error, "bad_request"));
    }
  }
}

// A malformed request is answered with where and what went wrong, never
// with any text of its string values: a passphrase or key with a stray
// control character, a bad escape or a byte that is not UTF-8 would
// otherwise come back in the response, which host applications log.
TEST(RunHelper, NeverQuotesAStringValueOfAMalformedRequest) {
  const std::string marker = "Mk7SecretQ";
  struct Case {
    std::string body;   // '@' stands for the marker
    std::string error;  // exact, behind "kx-ssh: bad request: "
  };
  const Case cases[] = {
      // Control characters, bad escapes and invalid UTF-8 inside a string.
      {"{\"op\":\"normalize_key\",\"passphrase\":\"@\t\"}",
       "parse error at line 1, column 47 in member \"passphrase\": syntax error while parsing value - invalid string: control character must be escaped"},
      {"{\"op\":\"normalize_key\",\"privateKeyB64\":\"@\r\"}",
       "parse error at line 1, column 50 in member \"privateKeyB64\": syntax error while parsing value - invalid string: control character must be escaped"},
      {"{\"passphrase\":\"@\n\"}",
       "parse error at line 1, column 26 in member \"passphrase\": syntax error while parsing value - invalid string: control character must be escaped"},
      {"{\"passphrase\":\"@\x00""\"}"s,
       "parse error at line 1, column 26 in member \"passphrase\": syntax error while parsing value - invalid string: control character must be escaped"},
      {"{\"passphrase\":\"@\\q\"}",
       "parse error at line 1, column 27 in member \"passphrase\": syntax error while parsing value - invalid string: forbidden character after backslash"},
      {"{\"passphrase\":\"@\\u12x4\"}",
       "parse error at line 1, column 30 in member \"passphrase\": syntax error while parsing value - invalid string: '\\u' must be followed by 4 hex digits"},
      {"{\"passphrase\":\"@\\uDC00\"}",
       "parse error at line 1, column 31 in member \"passphrase\": syntax error while parsing value - invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF"},
      {"{\"passphrase\":\"@\\uD800x\"}",
       "parse error at line 1, column 32 in member \"passphrase\": syntax error while parsing value - invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF"},
      {"{\"passphrase\":\"@\\uD800\\u0041\"}",
       "parse error at line 1, column 37 in member \"passphrase\": syntax error while parsing value - invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF"},
      {"{\"passphrase\":\"@\xFF""\"}",
       "parse error at line 1, column 26 in member \"passphrase\": syntax error while parsing value - invalid string: ill-formed UTF-8 byte"},
      {"{\"passphrase\":\"@\xC3""\"}",
       "parse error at line 1, column 27 in member \"passphrase\": syntax error while parsing value - invalid string: ill-formed UTF-8 byte"},
      {"{\"passphrase\":\"@\xED\xA0\x80""\"}",
       "parse error at line 1, column 27 in member \"passphrase\": syntax error while parsing value - invalid string: ill-formed UTF-8 byte"},
      // Cut short inside a string, also over several lines.
      {"{\"passphrase\":\"@",
       "unexpected EOF"},
      {"{\"passphrase\":\"@\\",
       "unexpected EOF"},
      {"{\"passphrase\":\"@\\u00",
       "unexpected EOF"},
      {"{\n  \"op\": \"normalize_key\",\n  \"privateKeyB64\": \"@\n",
       "parse error at line 3, column 31 in member \"privateKeyB64\": syntax error while parsing value - invalid string: control character must be escaped"},
      // Wrong types, unknown and nested members.
      {"{\"passphrase\":\"@\",\"port\":\"@\"}",
       "type mismatch: member \"port\" takes an integer, not string"},
      {"{\"privateKeyB64\":\"@\",\"passphrase\":12}",
       "type mismatch: member \"passphrase\" takes a string, not number"},
      {"{\"passphrase\":\"@\",\"returnCast\":\"@\"}",
       "type mismatch: member \"returnCast\" takes a boolean, not string"},
      {"{\"passphrase\":\"@\",\"foo\":1}",
       "unknown member \"foo\""},
      {"{\"passphrase\":{\"k\":\"@\"}}",
       "type mismatch: member \"passphrase\" takes a string, not object"},
      {"{\"passphrase\":[\"@\"]}",
       "type mismatch: member \"passphrase\" takes a string, not array"},
      {"{\"passphrase\":{\"k\":\"@\t\"}}",
       "parse error at line 1, column 31 in member \"passphrase\": syntax error while parsing value - invalid string: control character must be escaped"},
      // Broken structure around a secret, bad literals and numbers.
      {"{\"passphrase\" \"@\"}",
       "parse error at line 1, column 26 in member \"passphrase\": syntax error while parsing object separator - unexpected string literal; expected ':'"},
      {"{\"passphrase\":\"@\" \"privateKeyB64\":\"x\"}",
       "parse error at line 1, column 42: syntax error while parsing object - unexpected string literal; expected '}'"},
      {"{\"passphrase\":\"@\",}",
       "parse error at line 1, column 28: syntax error while parsing object key - unexpected '}'; expected string literal"},
      {"{\"passphrase\":@}",
       "parse error at line 1, column 15 in member \"passphrase\": syntax error while parsing value - invalid literal"},
      {"{\"passphrase\":\"@\",\"port\":-@}",
       "parse error at line 1, column 36 in member \"port\": syntax error while parsing value - invalid number; expected digit after '-'"},
      {"{\"passphrase\":\"@\",\"port\":1e999}",
       "parse error at line 1, column 39 in member \"port\": number overflow"},
      {"{\"passphrase\":\"@\",\"@\t\":1}",
       "parse error at line 1, column 39: syntax error while parsing object key - invalid string: control character must be escaped; expected string literal"},
      // A secret that mimics the reader's own wording.
      {"{\"passphrase\":\"@'; expected '}'\t\"}",
       "parse error at line 1, column 41 in member \"passphrase\": syntax error while parsing value - invalid string: control character must be escaped"},
      // Values other than an object, and what follows the object.
      {"[\"@\"]",
       "type mismatch: cannot decode array into the request object"},
      {"\"@\t\"",
       "parse error at line 1, column 12: syntax error while parsing value - invalid string: control character must be escaped"},
      {"\"@\"",
       "type mismatch: cannot decode string into the request object"},
      {"\xEF\xBB\xBF{\"passphrase\":\"@\"}",
       "parse error at line 1, column 1: syntax error while parsing value - invalid literal"},
      {"{\"passphrase\":\"@\"} {\"passphrase\":\"@\"}",
       "multiple JSON values"},
      {"{\"passphrase\":\"@\"}\n\"@\t\"",
       "trailing data: parse error at line 2, column 12: syntax error while parsing value - invalid string: control character must be escaped"},
      {"{\"passphrase\":\"@\"} \"@",
       "trailing data: unexpected EOF"},
      {"{\"passphrase\":\"@\"} @",
       "trailing data: parse error at line 1, column 29: syntax error while parsing value - invalid literal"},
      {"{\"passphrase\":\"@\"}\xEF",
       "trailing data: parse error at line 1, column 28: syntax error while parsing value - invalid literal"},
  };
  for (const Case& c : cases) {
    std::string body = c.body;
    for (std::size_t at; (at = body.find('@')) != std::string::npos;) body.replace(at, 1, marker);
    SCOPED_TRACE(body);
    const std::string line = run(body);
    EXPECT_EQ(line.find(marker), std::string::npos) << line;
    HelperResponse want;
    want.ErrorText = "kx-ssh: bad request: " + c.error;
    want.Kind = ErrorKind::badRequest;
    EXPECT_EQ(line, encodeResponse(want) + "\n");
  }
}

TEST(DecodeHelperRequest, ReadsEveryMemberWithCaseInsensitiveFallback) {
  const std::string body = R"({"Op":"normalize_key","PASSPHRASE":"pw","host":"h","user":"u","port":2222,
    "hostkeypolicy":"strict","command":"ls -l","timeoutS":-5,"knownHostsPath":"/k","recordPath":"/r",
    "returnCast":true,"agentFD":9223372036854775807,"privateKeyB64":"a2V5","AgentKeyFP":"SHA256:x"})";
  StringSource in(body);
  HelperRequest req;
  ASSERT_FALSE(decodeHelperRequest(in, req));
  EXPECT_EQ(req.Op, "normalize_key");
  EXPECT_EQ(req.Passphrase, "pw");
  EXPECT_EQ(req.Host, "h");
  EXPECT_EQ(req.User, "u");
  EXPECT_EQ(req.Port, 2222);
  EXPECT_EQ(req.HostKey, "strict");
  EXPECT_EQ(req.Command, "ls -l");
  EXPECT_EQ(req.TimeoutS, -5);
  EXPECT_EQ(req.KnownHostsPath, "/k");
  EXPECT_EQ(req.RecordPath, "/r");
  EXPECT_TRUE(req.ReturnCast);
  EXPECT_EQ(req.AgentFD, INT64_MAX);
  EXPECT_EQ(req.PrivateKeyB64, "a2V5");
  EXPECT_EQ(req.AgentKeyFP, "SHA256:x");
}

TEST(DecodeHelperRequest, MatchesNamesUnderUnicodeCaseFolding) {
  // Under Unicode simple case folding the Kelvin sign is a k and the long s an s.
  StringSource in(R"({"ho\u017ft":"h","\u212anownHostsPath":"/k"})");
  HelperRequest req;
  const Error err = decodeHelperRequest(in, req);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(req.Host, "h");
  EXPECT_EQ(req.KnownHostsPath, "/k");

  // Other letters outside ASCII match nothing.
  StringSource accented(R"({"h\u00f3st":"h"})");
  HelperRequest req2;
  EXPECT_EQ(decodeHelperRequest(accented, req2).message(), "unknown member \"h\xc3\xb3st\"");
}

TEST(DecodeHelperRequest, NullLeavesZeroValues) {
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
  EXPECT_EQ(req.Host, std::string("a\0b", 3));
}

// {"command":"xxx..."} padded to exactly `size` bytes.
std::string bodyOfSize(std::size_t size) {
  const std::string head = R"({"command":")", tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST(DecodeHelperRequest, AcceptsExactlyTheLimit) {
  const std::string body = bodyOfSize(maxHelperRequestBytes);
  ASSERT_EQ(body.size(), 1048576u);
  StringSource in(body);
  HelperRequest req;
  const Error err = decodeHelperRequest(in, req);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(req.Command, std::string(body.size() - 14, 'x'));
}

TEST(DecodeHelperRequest, RefusesOneByteMoreAndReadsNoFurther) {
  for (std::size_t size : {maxHelperRequestBytes + 1, 3 * maxHelperRequestBytes}) {
    SCOPED_TRACE(size);
    const std::string body = bodyOfSize(size);
    StringSource in(body);
    HelperRequest req;
    EXPECT_EQ(decodeHelperRequest(in, req).message(), "request exceeds 1048576-byte limit");
    EXPECT_EQ(in.consumed(), 1048577u);
  }
}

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
    ASSERT_FALSE(buffer.empty());
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](char c) { return c == 0; }));
  }
}

// A source that fails after handing out some bytes.
class FailingSource final : public ByteSource {
 public:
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
  EXPECT_EQ(out.bytes, errorLine(R"("kx-ssh: bad request: read request: input/output error")", "bad_request"));
}

// Under a context that has ended, every way through the frame answers with
// the context's error, and nothing is started: a read cut short (an
// FdSource made with the context, on a pipe that is never closed), and,
// after a whole body was read, an exec, a normalize_key with a good key and
// one without a key.
TEST(RunHelper, AnEndedContextAnswersWithItsError) {
  kxtest::ScratchDir dir;
  const std::string recording = dir / "run.cast";
  const std::string key = base64Encode(kxtest::readFile(std::string(KX_TEST_DATA_DIR) + "/keys/openssh-ed25519.key"));
  struct Case {
    const char* name;
    std::string body;   // a whole body, or, with readCut, the start of one
    bool readCut;       // the input stays open and is read through an FdSource
    std::string error;  // as JSON text
  };
  const Case cases[] = {
      {"read", R"({"op":"exec")", true, R"("kx-ssh: read request: caller gave up")"},
      {"exec", R"({"host":"127.0.0.1","port":1,"recordPath":")" + recording + R"("})", false,
       R"("caller gave up")"},
      {"normalize_key", R"({"op":"normalize_key","privateKeyB64":")" + key + R"("})", false, R"("caller gave up")"},
      {"normalize_key without a key", R"({"op":"normalize_key"})", false, R"("caller gave up")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = Context::withCancel();
    ASSERT_TRUE(made);
    const Context ctx = *made;
    ctx.cancel(Error::withCauses("caller gave up", {ErrCanceled}));
    StringSink out;
    if (c.readCut) {
      int fds[2];
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      ASSERT_EQ(::write(fds[1], c.body.data(), c.body.size()), static_cast<ssize_t>(c.body.size()));
      FdSource in(fds[0], ctx);
      ASSERT_FALSE(RunHelper(in, out, ctx));
      ::close(fds[0]);
      ::close(fds[1]);
    } else {
      StringSource in(c.body);
      ASSERT_FALSE(RunHelper(in, out, ctx));
    }
    EXPECT_EQ(out.bytes, errorLine(c.error, "canceled"));
  }
  EXPECT_EQ(::access(recording.c_str(), F_OK), -1);
}

// A source whose reading runs out of memory.
class ThrowingSource final : public ByteSource {
 public:
  ErrorOr<std::size_t> read(char*, std::size_t) override { throw std::bad_alloc(); }
};

TEST(RunHelper, AnExceptionWhileDecodingStillGetsExactlyOneResponse) {
  ThrowingSource in;
  StringSink out;
  ASSERT_FALSE(RunHelper(in, out));
  EXPECT_EQ(out.bytes, errorLine(R"("kx-ssh: internal error: std::bad_alloc")", "internal"));
}

TEST(WriteResp, WritesEveryMemberInOrderAndEscapesExactly) {
  HelperResponse resp;
  resp.Stdout = "out";  // bytes, written as base64
  resp.Stderr = "err";
  resp.ExitCode = -1;
  resp.BytesOut = INT64_MAX;
  resp.Truncated = true;
  resp.DurationMs = 1234;
  resp.HostKeyFP = "SHA256:abc+/";
  resp.NewHostKey = true;
  resp.Recording = "/tmp/<r>&\xe2\x80\xa8\xe2\x80\xa9.cast";
  auto cast = std::make_shared<CastMemory>();
  ASSERT_TRUE(cast->write("cast"));
  resp.Cast = cast;
  resp.NormalizedKeyB64 = "a2V5";
  resp.ErrorText = "bad \xff\xfe\x01\"\\\n\ttext";
  StringSink out;
  ASSERT_FALSE(writeResp(out, resp));
  EXPECT_EQ(out.bytes,
            R"({"stdout":"b3V0","stderr":"ZXJy","exitCode":-1,"bytesOut":9223372036854775807,"truncated":true,)"
            R"("durationMs":1234,"hostKeyFp":"SHA256:abc+/","newHostKey":true,)"
            R"("recording":"/tmp/\u003cr\u003e\u0026\u2028\u2029.cast","castB64":"Y2FzdA==","normalizedKeyB64":"a2V5",)"
            R"("error":"bad \ufffd\ufffd\u0001\"\\\n\ttext"})"
            "\n");
}

// The members added after error come in their own order, each left out
// when it is empty.
TEST(WriteResp, WritesTheLaterMembersAfterTheErrorInTheirOrder) {
  HelperResponse resp;
  resp.ErrorText = "e";
  resp.Kind = ErrorKind::hostKeyMismatch;
  resp.KnownHostKeyFP = "SHA256:k";
  resp.Version = "1.2.3";
  resp.Protocol = 2;
  EXPECT_EQ(encodeResponse(resp),
            R"({"stdout":"","stderr":"","exitCode":0,"bytesOut":0,"durationMs":0,"hostKeyFp":"","newHostKey":false,)"
            R"("error":"e","errorKind":"host_key_mismatch","knownHostKeyFp":"SHA256:k","version":"1.2.3","protocol":2})");
  resp = HelperResponse();
  resp.Version = "1.2.3";
  EXPECT_EQ(encodeResponse(resp),
            R"({"stdout":"","stderr":"","exitCode":0,"bytesOut":0,"durationMs":0,"hostKeyFp":"","newHostKey":false,)"
            R"("version":"1.2.3"})");
}

// A sink that takes fewer bytes than offered, or fails.
class ShortSink final : public ByteSink {
 public:
  explicit ShortSink(Error err = Error()) : err_(std::move(err)) {}
  ErrorOr<std::size_t> write(std::string_view data) override {
    ++writes;
    if (err_) return err_;
    return data.size() - 1;
  }
  int writes = 0;

 private:
  Error err_;
};

TEST(WriteResp, ReportsShortWritesAndSinkErrorsAfterOneWrite) {
  ShortSink shortSink;
  StringSource in("{\"op\":\"nope\"}");
  const Error shortErr = RunHelper(in, shortSink);
  EXPECT_EQ(shortErr.message(), "short write");
  EXPECT_TRUE(errorIs(shortErr, ErrShortWrite));
  EXPECT_EQ(shortSink.writes, 1);

  const Error broken = Error::fromErrno(EPIPE);
  ShortSink failing(broken);
  StringSource in2("{}");
  const Error err = RunHelper(in2, failing);
  EXPECT_TRUE(errorIs(err, broken));
  EXPECT_EQ(err.message(), "broken pipe");
}

// Keeps every write apart; fails each write from number `failFrom` on.
class PieceSink final : public ByteSink {
 public:
  explicit PieceSink(std::size_t failFrom = SIZE_MAX) : failFrom_(failFrom) {}
  ErrorOr<std::size_t> write(std::string_view data) override {
    writes.emplace_back(data);
    if (writes.size() >= failFrom_) return Error::fromErrno(EPIPE);
    return data.size();
  }
  std::vector<std::string> writes;

 private:
  std::size_t failFrom_;
};

TEST(WriteResp, SendsALongLineInStagedPiecesThatMakeUpTheWholeLine) {
  HelperResponse resp;
  for (int i = 0; i < 200001; ++i) resp.Stdout += static_cast<char>(i * 7);  // every byte value
  resp.Stderr = "e";
  resp.HostKeyFP = "SHA256:x";
  // A recording whose pieces (header, event lines) have lengths that are
  // no multiples of three, so base64 groups span pieces.
  auto cast = std::make_shared<CastMemory>();
  {
    auto rec = newCastInMemory(cast, 80, 24);
    ASSERT_TRUE(rec) << rec.error().message();
    ASSERT_FALSE((*rec)->event("i", commandLine("x")));
    ASSERT_FALSE((*rec)->event("o", std::string(3 * maxCastEventBytes + 1, '\x01')));
    ASSERT_FALSE((*rec)->close());
  }
  resp.Cast = cast;
  const std::string want = R"({"stdout":")" + base64Encode(resp.Stdout) +
                           R"(","stderr":"ZQ==","exitCode":0,"bytesOut":0,"durationMs":0,"hostKeyFp":"SHA256:x",)"
                           R"("newHostKey":false,"castB64":")" + base64Encode(cast->bytes()) + "\"}\n";

  PieceSink sink;
  ASSERT_FALSE(writeResp(sink, resp));
  std::string joined;
  for (std::size_t i = 0; i < sink.writes.size(); ++i) {
    if (i + 1 < sink.writes.size()) {
      EXPECT_EQ(sink.writes[i].size(), responseStageBytes) << i;
    }
    joined += sink.writes[i];
  }
  EXPECT_EQ(sink.writes.size(), (want.size() + responseStageBytes - 1) / responseStageBytes);
  EXPECT_EQ(joined, want);
  EXPECT_EQ(encodeResponse(resp) + "\n", want);

  // A sink that fails gets nothing more after its failure.
  PieceSink failing(2);
  const Error err = writeResp(failing, resp);
  EXPECT_EQ(err.message(), "broken pipe");
  EXPECT_EQ(failing.writes.size(), 2u);
}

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

// Runs kx-ssh as the host application runs it, with `input` on stdin and
// `stdoutFd` as its standard output; captures its standard error.
kxtest::RunResult runBinary(const std::string& input, int stdoutFd) {
  return kxtest::runWithInput({KX_BINARY}, input, {}, kxtest::Capture::standardError, stdoutFd);
}

TEST(Main, EmptyInputGivesTheEofResponseAndStatusZero) {
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const kxtest::RunResult r = runBinary("", out[1]);
  ::close(out[1]);
  char buf[4096];
  const ssize_t n = ::read(out[0], buf, sizeof buf);
  ::close(out[0]);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.captured, "");
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0),
            errorLine(R"("kx-ssh: bad request: EOF")", "bad_request"));
}

TEST(Main, MalformedRequestsNeverQuoteASecret) {
  // A key pasted with a stray CR, a passphrase with a TAB or a bad escape.
  const std::string marker = "Mk7SecretQ";
  const std::string bodies[] = {
      R"({"op":"normalize_key","passphrase":")" + marker + "\t\"}",
      R"({"op":"normalize_key","privateKeyB64":")" + marker + "\r\"}",
      R"({"op":"normalize_key","passphrase":")" + marker + R"(\q"})",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const kxtest::RunResult r = runBinary(body, out[1]);
    ::close(out[1]);
    std::string line;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) line.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.captured, "");
    EXPECT_EQ(line.find(marker), std::string::npos) << line;
    EXPECT_EQ(line.rfind(R"({"stdout":"","stderr":"","exitCode":0,"bytesOut":0,"durationMs":0,"hostKeyFp":"",)"
                         R"("newHostKey":false,"error":"kx-ssh: bad request: parse error at line 1, column )", 0),
              0u)
        << line;
  }
}

using kxtest::SmallNonBlockingPipe;

TEST(Main, ASlowHostOnANonBlockingPipeGetsOneWholeLine) {
  SmallNonBlockingPipe out;
  // The response quotes the op: about 256 KiB, sixty-four times the pipe.
  const std::string longOp(256 * 1024, 'x');
  std::string got;
  std::thread host([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out.r, buf, sizeof buf)) > 0) {
      got.append(buf, static_cast<std::size_t>(n));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const kxtest::RunResult r = runBinary(R"({"op":")" + longOp + R"("})", out.w);
  ::close(out.w);  // the host's own copy of the write end: now the reader sees the end
  out.w = -1;
  host.join();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.captured, "");
  EXPECT_TRUE(got == errorLine(R"("kx-ssh: unsupported operation \")" + longOp + R"(\"")", "bad_request"))
      << got.size() << " bytes, " << std::count(got.begin(), got.end(), '\n') << " line feeds";
}

// The host closes its end without reading: the sink has stopped taking bytes
// for good. (A pipe that is merely not drained yet is waited for, as a
// blocking one would be.)
TEST(Main, AHostThatIsGoneGivesStatusOneAndOneStderrLine) {
  SmallNonBlockingPipe out;
  std::thread host([&] {
    // Let the helper fill the pipe and wait for room first, most of the time.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::close(out.r);
    out.r = -1;
  });
  const std::string longOp(64 * 1024, 'x');
  const kxtest::RunResult r = runBinary(R"({"op":")" + longOp + R"("})", out.w);
  host.join();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.captured, "kx-ssh: broken pipe\n");
}

TEST(Main, WriteErrorGivesStatusOneAndTheSystemText) {
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (full < 0) GTEST_SKIP() << "no /dev/full on this system";
  const kxtest::RunResult r = runBinary("{}", full);
  ::close(full);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.captured, "kx-ssh: no space left on device\n");
}

// The version operation reads no other member and answers with the release
// that CMakeLists.txt names and protocol 2.
TEST(Main, TheVersionOperationAnswersWithTheReleaseAndTheProtocol) {
  std::ifstream cmake(std::string(KX_SOURCE_DIR) + "/CMakeLists.txt");
  std::string release;
  const std::string projectLine = "project(kx-ssh VERSION ";
  for (std::string line; release.empty() && std::getline(cmake, line);) {
    if (line.rfind(projectLine, 0) != 0) continue;
    const std::string rest = line.substr(projectLine.size());
    release = rest.substr(0, rest.find(' '));
  }
  // x.y.z, three dot-separated decimal numbers.
  EXPECT_EQ(std::count(release.begin(), release.end(), '.'), 2) << release;
  EXPECT_EQ(release.find_first_not_of("0123456789."), std::string::npos) << release;
  ASSERT_FALSE(release.empty()) << "no project(kx-ssh VERSION x.y.z ...) in CMakeLists.txt";

  const kxtest::RunResult run = kxtest::runWithInput({KX_BINARY}, R"({"op":"version","host":"ignored"})");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.captured, R"({"stdout":"","stderr":"","exitCode":0,"bytesOut":0,"durationMs":0,"hostKeyFp":"",)"
                          R"("newHostKey":false,"version":")" +
                              release + R"(","protocol":2})" + "\n");
}

}  // namespace
}  // namespace sshexec
