// The reader's error wording, translated: the kind of error is kept, the
// token and any character it names are left out.
#include "sshexec/helper/syntax_error.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "sshexec/base/secret.h"

namespace sshexec {

namespace {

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

}  // namespace

Error parseErrorAt(std::string_view body, std::size_t offset, const char* member, const std::string& kind) {
  const Place p = placeOf(body, offset);
  if (member) {
    return errorf("parse error at line %d, column %d in member %q: %s", p.line, p.column, member, kind);
  }
  return errorf("parse error at line %d, column %d: %s", p.line, p.column, kind);
}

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

}  // namespace sshexec
