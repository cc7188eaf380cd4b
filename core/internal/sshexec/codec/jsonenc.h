// The JSON string encoder shared by the response and the recording. Its
// escaping is exact, byte for byte: readers of both depend on it.
#pragma once

#include <string>
#include <string_view>

namespace sshexec {

// Appends `bytes` as a JSON string literal, quotes included:
// - `"` and `\` escaped; \b \f \n \r \t in short form; other bytes below
//   0x20 as \u00XX (lower-case hex);
// - `<` `>` `&` as \u003c \u003e \u0026, U+2028 and U+2029 as \u2028 and
//   \u2029, so the text is safe to embed in HTML and JavaScript;
// - every byte that is not part of valid UTF-8 as \ufffd, each on its own.
void appendJSONString(std::string& out, std::string_view bytes);

}  // namespace sshexec
