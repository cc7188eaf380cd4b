// libFuzzer target: the recording's JSON encoding as a round trip. Any
// bytes, encoded as a JSON string (on their own, and as the output of
// recorded events), must decode to the same bytes with each byte that is
// not part of valid UTF-8 replaced by U+FFFD, one replacement per byte; any
// finite double written as a JSON number must read back as the same value,
// with the shortest digits and in the form its magnitude calls for.
//
// Input: one mode byte. Mode 0: the next eight bytes are a double's bits.
// Mode 1: the rest is a decimal text read with strtod. Otherwise the rest is
// encoded as a string, and also fed to a recorder as a sequence of events:
// each event is a length byte (low seven bits; high bit set for the "i"
// code, clear for "o") followed by that many bytes of output.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sshexec/base/io.h"
#include "sshexec/codec/jsonenc.h"
#include "sshexec/output/recording.h"
#include "utf8_model.h"

namespace {

// What the encoder promises beyond decoding: quoted, no raw control byte, no
// raw < > &, no raw U+2028 or U+2029.
void checkEscaped(std::string_view literal) {
  if (literal.size() < 2 || literal.front() != '"' || literal.back() != '"') std::abort();
  for (unsigned char c : literal) {
    if (c < 0x20 || c == '<' || c == '>' || c == '&') std::abort();
  }
  if (literal.find("\xE2\x80\xA8") != std::string_view::npos ||
      literal.find("\xE2\x80\xA9") != std::string_view::npos) {
    std::abort();
  }
}

void checkString(std::string_view bytes) {
  std::string literal;
  sshexec::appendJSONString(literal, bytes);
  checkEscaped(literal);
  const auto decoded = nlohmann::json::parse(literal);
  if (!decoded.is_string() || decoded.get<std::string>() != kxfuzz::withReplacements(bytes)) std::abort();
}

// A positive number's text as D times 10^exp, D its significant digits with
// neither leading nor trailing zeros.
struct Decimal {
  std::string digits;
  int exp = 0;
};
Decimal decimalOf(std::string_view text) {
  Decimal out;
  const std::size_t e = text.find('e');
  if (e != std::string_view::npos) out.exp = std::atoi(std::string(text.substr(e + 1)).c_str());
  const std::string_view mantissa = text.substr(0, e);
  const std::size_t point = mantissa.find('.');
  for (char c : mantissa) {
    if (c >= '0' && c <= '9') out.digits += c;
  }
  if (point != std::string_view::npos) out.exp -= static_cast<int>(mantissa.size() - point - 1);
  out.digits.erase(0, std::min(out.digits.find_first_not_of('0'), out.digits.size()));
  while (!out.digits.empty() && out.digits.back() == '0') {
    out.digits.pop_back();
    ++out.exp;
  }
  return out;
}

// True when some number of one digit fewer than `d` reads back as `value`.
// If any shorter number does, one of the two nearest to the value does: the
// digits cut short, or those plus one in their last place.
bool shorterReadsBack(const Decimal& d, double value) {
  if (d.digits.size() <= 1) return false;
  std::string cut = d.digits.substr(0, d.digits.size() - 1);
  const std::string exp = "e" + std::to_string(d.exp + 1);
  if (std::strtod((cut + exp).c_str(), nullptr) == value) return true;
  std::size_t i = cut.size();
  while (i > 0 && cut[i - 1] == '9') cut[--i] = '0';
  if (i == 0) {
    cut.insert(cut.begin(), '1');
  } else {
    ++cut[i - 1];
  }
  return std::strtod((cut + exp).c_str(), nullptr) == value;
}

void checkNumber(double value) {
  if (!std::isfinite(value)) return;
  std::string text;
  sshexec::appendJSONNumber(text, value);
  if (value == 0) {
    if (text != "0") std::abort();
    return;
  }
  // Reads back as the same value, through the C library and a JSON reader.
  if (std::strtod(text.c_str(), nullptr) != value) std::abort();
  const auto parsed = nlohmann::json::parse(text);
  if (!parsed.is_number() || parsed.get<double>() != value) std::abort();
  // Plain decimal from 1e-6 up to below 1e21, exponent form otherwise.
  const double magnitude = std::fabs(value);
  const bool plain = magnitude >= 1e-6 && magnitude < 1e21;
  const std::size_t e = text.find('e');
  if (plain != (e == std::string::npos)) std::abort();
  if (!plain && (e + 1 >= text.size() || (text[e + 1] != '+' && text[e + 1] != '-'))) std::abort();
  // The fewest significant digits that read back as the value.
  if (shorterReadsBack(decimalOf(value < 0 ? std::string_view(text).substr(1) : text), magnitude)) {
    std::abort();
  }
}

// Feeds the events to a recorder and checks each line it writes: output
// under one code gathers into one event until the code changes (inputs are
// far below the per-line limit), and each event's data decodes to its bytes.
void checkRecording(std::string_view rest) {
  struct Event {
    std::string code;
    std::string data;
  };
  std::vector<Event> want;
  auto sink = std::make_shared<sshexec::StringSink>();
  auto clock = std::make_shared<std::int64_t>(0);
  sshexec::CastClock fixed{[] { return std::int64_t{1700000000}; },
                           [clock] { return *clock += 333333337; }};
  auto made = sshexec::newCastWriter(sink, 80, 24, fixed);
  if (!made) std::abort();
  const std::shared_ptr<sshexec::cast> rec = *made;
  while (!rest.empty()) {
    const auto head = static_cast<unsigned char>(rest[0]);
    const std::string code = (head & 0x80) != 0 ? "i" : "o";
    const std::string_view chunk = rest.substr(1, head & 0x7F);
    rest.remove_prefix(1 + chunk.size());
    if (rec->event(code, chunk)) std::abort();
    if (chunk.empty()) continue;
    if (want.empty() || want.back().code != code) want.push_back({code, ""});
    want.back().data.append(chunk);
  }
  if (rec->close()) std::abort();

  std::string_view out = sink->bytes;
  std::size_t lf = out.find('\n');
  if (lf == std::string_view::npos) std::abort();
  out.remove_prefix(lf + 1);  // the header
  double last = 0;
  for (const Event& event : want) {
    lf = out.find('\n');
    if (lf == std::string_view::npos) std::abort();
    const auto line = nlohmann::json::parse(out.substr(0, lf));
    out.remove_prefix(lf + 1);
    if (!line.is_array() || line.size() != 3 || !line[0].is_number() || !line[1].is_string() ||
        !line[2].is_string()) {
      std::abort();
    }
    const double at = line[0].get<double>();
    if (at < last) std::abort();
    last = at;
    if (line[1].get<std::string>() != event.code) std::abort();
    if (line[2].get<std::string>() != kxfuzz::withReplacements(event.data)) std::abort();
  }
  if (!out.empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0: {
      if (rest.size() < 8) return 0;
      double value;
      std::memcpy(&value, rest.data(), 8);
      checkNumber(value);
      return 0;
    }
    case 1: {
      const std::string text(rest);
      checkNumber(std::strtod(text.c_str(), nullptr));
      return 0;
    }
    default:
      // `rest` ends where the fuzzer's buffer ends, so AddressSanitizer sees
      // any read past the input.
      checkString(rest);
      checkRecording(rest);
      return 0;
  }
}
