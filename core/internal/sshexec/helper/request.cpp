// The request reader: reads the body (bounded, wiped after use) and decodes
// it into HelperRequest.
//
// The request is parsed with nlohmann/json's SAX interface straight into
// HelperRequest: no DOM copy of the passphrase or key is built, every member
// is type-checked as it arrives, and the parser stops right after the first
// value so that what follows can be judged on its own (white space, a second
// value, or trailing garbage).
#include "sshexec/helper/request.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <span>

#include "sshexec/helper/request_testing.h"
#include "sshexec/base/secret.h"
#include "sshexec/base/text.h"

namespace sshexec {

HelperRequest::~HelperRequest() {
  zero(Passphrase);
  zero(PrivateKeyB64);
}

namespace {

using json = nlohmann::json;

// The members of the request and the JSON type each takes.
enum class MemberType { text, boolean, integer };
struct Member {
  const char* name;
  MemberType type;
  std::string HelperRequest::* text = nullptr;
  int64_t HelperRequest::* integer = nullptr;
  bool HelperRequest::* boolean = nullptr;
};

const std::array<Member, 14> requestMembers = {{
    {"op", MemberType::text, &HelperRequest::Op},
    {"passphrase", MemberType::text, &HelperRequest::Passphrase},
    {"host", MemberType::text, &HelperRequest::Host},
    {"user", MemberType::text, &HelperRequest::User},
    {"port", MemberType::integer, nullptr, &HelperRequest::Port},
    {"hostKeyPolicy", MemberType::text, &HelperRequest::HostKey},
    {"command", MemberType::text, &HelperRequest::Command},
    {"timeoutS", MemberType::integer, nullptr, &HelperRequest::TimeoutS},
    {"knownHostsPath", MemberType::text, &HelperRequest::KnownHostsPath},
    {"recordPath", MemberType::text, &HelperRequest::RecordPath},
    {"returnCast", MemberType::boolean, nullptr, nullptr, &HelperRequest::ReturnCast},
    {"agentFD", MemberType::integer, nullptr, &HelperRequest::AgentFD},
    {"privateKeyB64", MemberType::text, &HelperRequest::PrivateKeyB64},
    {"agentKeyFp", MemberType::text, &HelperRequest::AgentKeyFP},
}};

char32_t foldToLower(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r - 'A' + 'a';
  // The only runes outside ASCII whose case folding reaches an ASCII letter.
  if (r == 0x212A) return 'k';  // KELVIN SIGN
  if (r == 0x017F) return 's';  // LATIN SMALL LETTER LONG S
  return r;
}

// Whether a request's member name `name` stands for the (ASCII) member
// name `member`: equal under Unicode simple case folding, one character at
// a time, so ASCII letters match either case, U+212A KELVIN SIGN matches
// "k" and U+017F LATIN SMALL LETTER LONG S matches "s"; invalid UTF-8
// matches nothing.
bool equalFold(std::string_view name, std::string_view member) {
  for (const char m : member) {
    if (name.empty()) return false;
    const DecodedRune d = decodeRune(name);
    if (!d.valid || foldToLower(d.rune) != foldToLower(static_cast<unsigned char>(m))) return false;
    name.remove_prefix(d.size);
  }
  return name.empty();
}

// Exact match first, then without regard to letter case.
const Member* findMember(std::string_view name) {
  for (const Member& m : requestMembers) {
    if (name == m.name) return &m;
  }
  for (const Member& m : requestMembers) {
    if (equalFold(name, m.name)) return &m;
  }
  return nullptr;
}

const char* typeName(MemberType t) {
  switch (t) {
    case MemberType::text: return "a string";
    case MemberType::boolean: return "a boolean";
    case MemberType::integer: return "an integer";
  }
  return "value";
}

// Syntax errors say where the reader stopped and what kind of error it met,
// never what it was reading: the reader's own message quotes the token it
// was in the middle of ("last read: '...'"), which may be a piece of a
// passphrase or a key, and its wording for a control character names the
// character. Neither reaches our text, and the reader's message is wiped
// once it has been read.

// Line and column (both from 1, the column in bytes) of the byte at
// `offset` in `body`.
struct Place {
  std::size_t line = 1;
  std::size_t column = 1;
};
Place placeOf(std::string_view body, std::size_t offset) {
  const std::string_view before = body.substr(0, std::min(offset, body.size()));
  const std::size_t lineStart = before.rfind('\n');
  Place p;
  p.line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  p.column = before.size() - (lineStart == std::string_view::npos ? 0 : lineStart + 1) + 1;
  return p;
}

// The reader's control-character messages name the character ("control
// character U+0009 (HT) must be escaped to ..."); one character of a secret
// is still part of it.
std::string withoutCharacterName(std::string kind) {
  constexpr std::string_view named = "control character U+";
  const std::size_t at = kind.find(named);
  if (at != std::string::npos) kind.replace(at, std::string::npos, "control character must be escaped");
  return kind;
}

// The kind of a syntax error in the reader's words, without the token.
// The reader (nlohmann/json 3.11) words a syntax error as
//   "[json.exception.parse_error.101] parse error at line L, column C: "
//   "syntax error while parsing CONTEXT - DETAIL"
// where DETAIL is "unexpected TOKEN-KIND[; expected TOKEN-KIND]" or
// "LEXER-MESSAGE; last read: 'TOKEN'[; expected TOKEN-KIND]". TOKEN is the
// raw text read, which the reader also hands over as `token`. Everything up
// to the first "; last read: '" is the reader's fixed wording and so is
// everything after the quoted token, which is skipped by its known length;
// when the text does not have that shape, no detail is given at all.
std::string syntaxKind(const nlohmann::detail::exception& e, std::string_view token) {
  // A finite-looking number too large for a double: "number overflow
  // parsing '<token>'".
  if (e.id == 406) return "number overflow";
  std::string_view what = e.what();
  constexpr std::string_view lead = ": syntax error ";
  const std::size_t start = what.find(lead);
  if (start == std::string_view::npos) return "syntax error";
  what.remove_prefix(start + 2);
  constexpr std::string_view lastRead = "; last read: '";
  const std::size_t open = what.find(lastRead);
  if (open == std::string_view::npos) {
    return what.find(" - unexpected ") != std::string_view::npos ? std::string(what) : "syntax error";
  }
  std::string kind = withoutCharacterName(std::string(what.substr(0, open)));
  const std::string_view after = what.substr(open + lastRead.size());
  if (after.size() > token.size() && after[token.size()] == '\'') kind += after.substr(token.size() + 1);
  return kind;
}

// Overwrites the reader's message and its copy of the token. Both are
// strings the reader made for this call alone (the token a temporary, the
// message the exception's own buffer), so clearing them in place is safe.
void wipeReaderText(const std::string& token, const nlohmann::detail::exception& e) {
  zero(const_cast<std::string&>(token));
  char* what = const_cast<char*>(e.what());
  zero(std::span<char>(what, std::strlen(what)));
}

// "parse error at line L, column C[ in member NAME]: KIND"; `member` is the
// member whose value was being read, named by its canonical name.
Error parseErrorAt(std::string_view body, std::size_t offset, const char* member, const std::string& kind) {
  const Place p = placeOf(body, offset);
  if (member) {
    return errorf("parse error at line %d, column %d in member %q: %s", p.line, p.column, member, kind);
  }
  return errorf("parse error at line %d, column %d: %s", p.line, p.column, kind);
}

// The error for a parse of `body` from `base` on that stopped at `byte`
// (1-based count of characters read, end of input included): a value cut
// short by the end of input is "unexpected EOF". Wipes the reader's text.
Error syntaxError(std::string_view body, std::size_t base, std::size_t byte, const std::string& token,
                  const nlohmann::detail::exception& e, const char* member) {
  Error err;
  if (base + byte > body.size()) {
    err = Error::make("unexpected EOF");
  } else {
    err = parseErrorAt(body, base + (byte > 0 ? byte - 1 : 0), member, syntaxKind(e, token));
  }
  wipeReaderText(token, e);
  return err;
}

// Fills HelperRequest from SAX events. Type and member errors do not stop
// the parse: a syntax error anywhere in the value takes precedence, as the
// value must be well-formed before its content is judged.
class RequestReader final : public nlohmann::json_sax<json> {
 public:
  RequestReader(HelperRequest& req, std::string_view body) : req_(req), body_(body) {}

  Error result() const { return syntax_ ? syntax_ : semantic_; }

  bool null() override {
    // null leaves the field (or the whole request) as it is.
    return afterScalar();
  }
  bool boolean(bool val) override {
    if (const Member* m = current(MemberType::boolean, "boolean")) req_.*(m->boolean) = val;
    return afterScalar();
  }
  bool number_integer(number_integer_t val) override {
    if (const Member* m = current(MemberType::integer, "number")) req_.*(m->integer) = val;
    return afterScalar();
  }
  bool number_unsigned(number_unsigned_t val) override {
    if (const Member* m = current(MemberType::integer, "number")) {
      if (val > static_cast<number_unsigned_t>(std::numeric_limits<int64_t>::max())) {
        outOfRange(m, std::to_string(val));
      } else {
        req_.*(m->integer) = static_cast<int64_t>(val);
      }
    }
    return afterScalar();
  }
  bool number_float(number_float_t, const string_t& literal) override {
    if (const Member* m = current(MemberType::integer, "number")) {
      // The reader turns integers too large for 64 bits into floats; those
      // are out of range, while a fraction or exponent is the wrong type.
      if (literal.find_first_of(".eE") == std::string::npos) {
        outOfRange(m, literal);
      } else {
        mismatch(m, "number " + literal);
      }
    }
    return afterScalar();
  }
  bool string(string_t& val) override {
    if (const Member* m = current(MemberType::text, "string")) req_.*(m->text) = val;
    // The parser's own copy may hold a secret; it is ours to clear.
    zero(val);
    return afterScalar();
  }
  bool binary(binary_t&) override { return afterScalar(); }

  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      // The request itself.
    } else if (depth_ == 1) {
      startNested("object");
    }
    ++depth_;
    return true;
  }
  bool key(string_t& name) override {
    if (depth_ != 1) return true;
    member_ = findMember(name);
    valueOf_ = member_;
    pendingKey_ = name;
    if (!member_) setSemantic(errorf("unknown member %q", name));
    return true;
  }
  bool end_object() override {
    --depth_;
    if (depth_ == 1) valueOf_ = nullptr;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) {
      setSemantic(Error::make("type mismatch: cannot decode array into the request object"));
    } else if (depth_ == 1) {
      startNested("array");
    }
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    if (depth_ == 1) valueOf_ = nullptr;
    return true;
  }
  bool parse_error(std::size_t byte, const std::string& token, const nlohmann::detail::exception& e) override {
    syntax_ = syntaxError(body_, 0, byte, token, e, valueOf_ ? valueOf_->name : nullptr);
    return false;
  }

 private:
  // The member the next scalar belongs to, if it takes `type`. A scalar at
  // the top level (anything but an object or null) is a type mismatch.
  const Member* current(MemberType type, const char* got) {
    if (depth_ == 0) {
      setSemantic(errorf("type mismatch: cannot decode %s into the request object", got));
      return nullptr;
    }
    if (depth_ != 1 || !member_) return nullptr;
    if (member_->type != type) {
      mismatch(member_, got);
      return nullptr;
    }
    return member_;
  }
  void startNested(const char* kind) {
    if (member_) mismatch(member_, kind);
    member_ = nullptr;
  }
  bool afterScalar() {
    if (depth_ == 1) member_ = valueOf_ = nullptr;
    return true;
  }
  void mismatch(const Member* m, const std::string& got) {
    setSemantic(errorf("type mismatch: member %q takes %s, not %s", pendingKey_, typeName(m->type), got));
  }
  void outOfRange(const Member*, const std::string& literal) {
    setSemantic(errorf("member %q: %s is out of the signed 64-bit range", pendingKey_, literal));
  }
  void setSemantic(Error err) {
    if (!semantic_) semantic_ = std::move(err);
  }

  HelperRequest& req_;
  std::string_view body_;
  int depth_ = 0;
  const Member* member_ = nullptr;
  // The known member whose value is being read (also inside a nested value
  // that member_ has already given up on); syntax errors name it.
  const Member* valueOf_ = nullptr;
  std::string pendingKey_;
  Error syntax_;
  Error semantic_;
};

// Accepts any well-formed value; used to classify what follows the request.
class AnyValue final : public nlohmann::json_sax<json> {
 public:
  // Parses `body` from `base` on.
  AnyValue(std::string_view body, std::size_t base) : body_(body), base_(base) {}
  Error err;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t& s) override {
    zero(s);
    return true;
  }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t& name) override {
    zero(name);
    return true;
  }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t byte, const std::string& token, const nlohmann::detail::exception& e) override {
    err = syntaxError(body_, base_, byte, token, e, nullptr);
    return false;
  }

 private:
  std::string_view body_;
  std::size_t base_;
};

// A forward iterator over the body that records how far the reader went, so
// that the end of the first value is known without a second scanner.
class TrackingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator() = default;
  TrackingIterator(const char* p, const char* base, std::size_t* furthest)
      : p_(p), base_(base), furthest_(furthest) {}
  reference operator*() const { return *p_; }
  TrackingIterator& operator++() {
    ++p_;
    if (furthest_) *furthest_ = std::max(*furthest_, static_cast<std::size_t>(p_ - base_));
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const TrackingIterator& o) const { return p_ == o.p_; }
  bool operator!=(const TrackingIterator& o) const { return p_ != o.p_; }

 private:
  const char* p_ = nullptr;
  const char* base_ = nullptr;
  std::size_t* furthest_ = nullptr;
};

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

// Steps 5 to 7 of decoding, on a body already read.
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

}  // namespace

namespace {

// Reads into `buf` (room for maxHelperRequestBytes + 1) and decodes. Every
// byte that the read wrote is zeroed on every way out; bytes past `have`
// were never written.
Error readAndDecode(ByteSource& r, HelperRequest& req, char* buf) {
  constexpr std::size_t limit = maxHelperRequestBytes + 1;
  std::size_t have = 0;
  Error readErr;
  while (have < limit) {
    auto n = r.read(buf + have, limit - have);
    if (!n) {
      readErr = n.error();
      break;
    }
    if (*n == 0) break;
    have += *n;
  }
  WipeOnExit wipe(FilledBytes{buf, have});
  if (readErr) return errorf("read request: %w", readErr);
  if (have > maxHelperRequestBytes) {
    return errorf("request exceeds %d-byte limit", static_cast<unsigned long long>(maxHelperRequestBytes));
  }
  return decodeBody(std::string_view(buf, have), req);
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
