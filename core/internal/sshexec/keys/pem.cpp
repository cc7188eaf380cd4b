// PEM reading and writing. The reader is line based and tolerant of CR LF
// line ends and white space around body lines, as key files pass through
// editors and clipboards; it is strict about the armour itself.
#include "sshexec/keys/pem.h"

#include "sshexec/codec/base64.h"

namespace sshexec {
namespace {

constexpr std::string_view begin = "-----BEGIN ";
constexpr std::string_view end = "-----END ";
constexpr std::string_view dashes = "-----";
constexpr std::size_t lineChars = 64;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Splits off the first line (without its LF) of `rest`.
std::string_view nextLine(std::string_view& rest) {
  const std::size_t lf = rest.find('\n');
  std::string_view line = rest.substr(0, lf);
  rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
  return line;
}

// The label of an armour line "<prefix><label>-----", if `line` is one.
std::optional<std::string_view> armourLabel(std::string_view line, std::string_view prefix) {
  line = trimBlanks(line);
  if (!line.starts_with(prefix) || !line.ends_with(dashes) || line.size() < prefix.size() + dashes.size()) {
    return std::nullopt;
  }
  return line.substr(prefix.size(), line.size() - prefix.size() - dashes.size());
}

}  // namespace

std::optional<std::string_view> PemBlock::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

ErrorOr<PemBlock> decodePemBlock(std::string_view text) {
  std::string_view rest = text;
  std::optional<std::string_view> label;
  while (!rest.empty() && !label) label = armourLabel(nextLine(rest), begin);
  if (!label) return Error::make("ssh: no key found");

  PemBlock block;
  block.type = std::string(*label);

  // Headers run from the BEGIN line to the first line without a colon; an
  // empty line after them belongs to the armour.
  std::string_view afterHeaders = rest;
  while (!afterHeaders.empty()) {
    std::string_view probe = afterHeaders;
    const std::string_view line = trimBlanks(nextLine(probe));
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || line.starts_with(end)) break;
    block.headers.emplace_back(std::string(trimBlanks(line.substr(0, colon))),
                               std::string(trimBlanks(line.substr(colon + 1))));
    afterHeaders = probe;
  }
  rest = afterHeaders;
  if (!block.headers.empty()) {
    std::string_view probe = rest;
    if (trimBlanks(nextLine(probe)).empty()) rest = probe;
  }

  // The body is base64 of key material: gather it in a wiping buffer.
  SecretBytes body;
  bool ended = false;
  while (!rest.empty()) {
    const std::string_view line = nextLine(rest);
    if (const auto endLabel = armourLabel(line, end)) {
      if (*endLabel != block.type) {
        return errorf("ssh: PEM block %q ends with an END line for %q", block.type, *endLabel);
      }
      ended = true;
      break;
    }
    body.append(trimBlanks(line));
  }
  if (!ended) return errorf("ssh: PEM block %q has no END line", block.type);
  if (Error err = base64Decode(body.view(), block.bytes)) {
    return errorf("ssh: PEM block %q: %w", block.type, err);
  }
  return block;
}

SecretBytes encodePemBlock(const PemBlock& block) {
  SecretBytes out;  // grows by copy-and-wipe, so no stale copy is left
  out.append(begin);
  out.append(block.type);
  out.append("-----\n");
  for (const auto& [key, value] : block.headers) {
    out.append(key);
    out.append(": ");
    out.append(value);
    out.append("\n");
  }
  if (!block.headers.empty()) out.append("\n");
  const std::string_view bytes = block.bytes.view();
  for (std::size_t at = 0; at < bytes.size(); at += lineChars / 4 * 3) {
    std::string line = base64Encode(bytes.substr(at, lineChars / 4 * 3));
    out.append(line);
    out.append("\n");
    zero(line);
  }
  out.append(end);
  out.append(block.type);
  out.append("-----\n");
  return out;
}

}  // namespace sshexec
