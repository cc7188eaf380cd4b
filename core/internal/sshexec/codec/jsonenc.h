// The JSON string and number encoders shared by the response and the
// recording. Their output is exact, byte for byte: readers of both depend on
// it.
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

// Appends `value` as a JSON number: the shortest digits that read back as
// the same double; plain decimal from 1e-6 up to below 1e21 ("0.000001",
// "123.456", "100000000000000000000"), exponent form otherwise, with a sign
// on the exponent and no leading zeros in it ("5e-7", "1e+21",
// "1.5e-7"); zero, negative zero included, is "0". `value` must be finite.
void appendJSONNumber(std::string& out, double value);

}  // namespace sshexec
