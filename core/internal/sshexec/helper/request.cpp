// The request reader: reads the body (bounded, wiped after use) and decodes
// it into HelperRequest.
//
// The request is parsed with nlohmann/json's SAX interface straight into
// HelperRequest (request_sax.h): no DOM copy of the passphrase or key is
// built, every member is type-checked as it arrives, and the parser stops
// right after the first value so that what follows can be judged on its own
// (white space, a second value, or trailing garbage).
#include "sshexec/helper/request.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <span>

#include "sshexec/helper/request_testing.h"
#include "sshexec/base/secret.h"
#include "sshexec/base/text.h"
#include "sshexec/helper/request_sax.h"
#include "sshexec/helper/syntax_error.h"
#include "sshexec/helper/tracking_iterator.h"

namespace sshexec {

HelperRequest::~HelperRequest() {
  zero(Passphrase);
  zero(PrivateKeyB64);
}

namespace {

using json = nlohmann::json;

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool allJSONSpace(std::string_view s) {
  for (char c : s) {
    if (!isJSONSpace(c)) return false;
  }
  return true;
}

// The reader skips a byte order mark at the very start of its input, which
// JSON does not allow: no value can begin with the mark's first byte, so such
// input is refused here as the reader refuses any other stray byte.
bool startsWithBomByte(std::string_view text) { return !text.empty() && text.front() == '\xEF'; }
Error strayBomByte(std::string_view body, std::size_t offset) {
  return parseErrorAt(body, offset, nullptr, "syntax error while parsing value - invalid literal");
}

// Decodes a body already read, which is within the size limit. In order:
// a body that is `null` (Unicode white space around it allowed) is "request
// must be a JSON object", and one holding only JSON white space (or nothing)
// is "EOF". Otherwise its first value is read into `req`, and a syntax error
// in it wins over a type or member error. After that value only JSON white
// space may follow: another well-formed value is "multiple JSON values", and
// anything else is "trailing data: " with the syntax error it makes.
Error decodeBody(std::string_view body, HelperRequest& req) {
  if (trimSpace(body) == "null") return Error::make("request must be a JSON object");
  if (allJSONSpace(body)) return Error::make("EOF");
  if (startsWithBomByte(body)) return strayBomByte(body, 0);

  std::size_t consumed = 0;
  RequestReader reader(req, body);
  TrackingIterator first(body.data(), body.data(), &consumed);
  TrackingIterator last(body.data() + body.size(), body.data(), nullptr);
  json::sax_parse(first, last, &reader, json::input_format_t::json, /*strict=*/false);
  if (Error err = reader.result()) return err;

  const std::string_view rest = body.substr(std::min(consumed, body.size()));
  if (allJSONSpace(rest)) return Error();
  if (startsWithBomByte(rest)) return errorf("trailing data: %w", strayBomByte(body, body.size() - rest.size()));
  AnyValue second(body, body.size() - rest.size());
  json::sax_parse(rest.begin(), rest.end(), &second, json::input_format_t::json, /*strict=*/false);
  if (!second.err) return Error::make("multiple JSON values");
  return errorf("trailing data: %w", second.err);
}

// Reads into `buf` (room for maxHelperRequestBytes + 1) and decodes. Every
// byte that the read wrote is zeroed on every way out; bytes past those
// were never written.
Error readAndDecode(ByteSource& r, HelperRequest& req, char* buf) {
  const BoundedRead got = readAtMost(r, std::span<char>(buf, maxHelperRequestBytes + 1));
  WipeOnExit wipe(FilledBytes{buf, got.size});
  if (got.err) return errorf("read request: %w", got.err);
  if (got.size > maxHelperRequestBytes) {
    return errorf("request exceeds %d-byte limit", static_cast<unsigned long long>(maxHelperRequestBytes));
  }
  return decodeBody(std::string_view(buf, got.size), req);
}

}  // namespace

Error decodeHelperRequest(ByteSource& r, HelperRequest& req) {
  // Allocated once and left uninitialised: growth would leave unwiped copies
  // of the body, and filling a whole MiB up front costs more start-up time
  // than the rest of a typical request.
  const std::unique_ptr<char[]> body(new char[maxHelperRequestBytes + 1]);
  return readAndDecode(r, req, body.get());
}

Error decodeHelperRequest(ByteSource& r, HelperRequest& req, std::vector<char>& body) {
  body.assign(maxHelperRequestBytes + 1, '\0');
  return readAndDecode(r, req, body.data());
}

}  // namespace sshexec
