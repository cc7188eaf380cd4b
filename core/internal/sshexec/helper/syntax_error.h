// Syntax errors of a request in our own words: where the JSON reader stopped
// and what kind of error it met, never what it was reading. The reader's own
// message quotes the token it was in the middle of, which may be a piece of a
// passphrase or a key; that text never reaches an error and is wiped once it
// has been read.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sshexec/base/errors.h"

namespace sshexec {

// "parse error at line L, column C[ in member NAME]: KIND" for the byte at
// `offset` in `body` (line and column from 1, the column in bytes). `member`
// is the canonical name of the member whose value was being read, or null.
Error parseErrorAt(std::string_view body, std::size_t offset, const char* member, const std::string& kind);

// The error for a parse of `body` from `base` on that stopped at `byte`
// (the reader's 1-based count of characters read, end of input included),
// given the reader's `token` and exception: a value cut short by the end of
// input is "unexpected EOF", anything else a parseErrorAt with the kind of
// error in the reader's wording, the token left out. Wipes the reader's
// token and message, which the reader made for this call alone.
Error syntaxError(std::string_view body, std::size_t base, std::size_t byte, const std::string& token,
                  const nlohmann::detail::exception& e, const char* member);

}  // namespace sshexec
