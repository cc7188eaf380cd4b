// libFuzzer target: whatever a known-hosts file holds, looking an identity
// up must find the first record for it, report an over-long line met
// before that record, or find nothing; never crash, hang or read past the
// file. Each input is written to a scratch file and looked up for several
// identities, and every answer is checked against a plain model of the
// format.
//
// Input: one mode byte, then the file. When mode bit 0 is set, the next four
// bytes stretch the file so that lines near the length limit are reachable:
// a 16-bit count (big-endian) of filler bytes, the offset (modulo the body's
// length) at which they go in, and the filler byte itself.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sshexec/trust/knownhosts.h"
#include "sshexec/base/text.h"

namespace {

// What the model expects of one lookup.
struct Expected {
  bool found = false;
  bool tooLong = false;
  std::string key;
};

// The known-hosts format read plainly: lines end at LF (a CR before it is
// dropped); a line of maxKnownHostsLineBytes or more bytes before its LF
// ends the reading with an error; each line is trimmed of white space, a
// blank line or one starting with "#" is skipped, and the identity is what
// comes before the first space; the key text after it is trimmed too.
Expected model(std::string_view file, std::string_view hostID) {
  Expected out;
  while (!file.empty()) {
    const std::size_t lf = file.find('\n');
    std::string_view line = file.substr(0, lf);
    file = lf == std::string_view::npos ? std::string_view() : file.substr(lf + 1);
    if (line.size() >= sshexec::maxKnownHostsLineBytes) {
      out.tooLong = true;
      return out;
    }
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = sshexec::trimSpace(line);
    if (line.empty() || line[0] == '#') continue;
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos || line.substr(0, space) != hostID) continue;
    out.found = true;
    out.key = sshexec::trimSpace(line.substr(space + 1));
    return out;
  }
  return out;
}

// A file in a new directory under $TMPDIR (else /tmp), made once per run.
std::string scratchPath() {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/knownhosts_fuzz.XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) std::abort();
  return dir + "/known_hosts";
}

void writeFile(const std::string& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n <= 0) std::abort();
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) std::abort();
}

// The identity of the first line that has one, and of the last: lookups
// that can succeed, early and late in the file.
void identitiesIn(std::string_view file, std::vector<std::string>& out) {
  std::string_view first, last;
  while (!file.empty()) {
    const std::size_t lf = file.find('\n');
    const std::string_view line = sshexec::trimSpace(file.substr(0, lf));
    file = lf == std::string_view::npos ? std::string_view() : file.substr(lf + 1);
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos || space == 0) continue;
    if (first.empty()) first = line.substr(0, space);
    last = line.substr(0, space);
  }
  if (!first.empty()) out.emplace_back(first);
  if (!last.empty() && last != first) out.emplace_back(last);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = scratchPath();
  static const auto store = sshexec::NewKnownHosts(path);
  if (size == 0) return 0;

  std::string file(reinterpret_cast<const char*>(data + 1), size - 1);
  if ((data[0] & 1) != 0 && file.size() >= 4) {
    const std::size_t count = (std::size_t{static_cast<uint8_t>(file[0])} << 8) | static_cast<uint8_t>(file[1]);
    const char filler = file[3];
    const std::size_t at = static_cast<uint8_t>(file[2]);
    file.erase(0, 4);
    file.insert(at % (file.size() + 1), count, filler);
  }
  writeFile(path, file);

  std::vector<std::string> ids = {"host.example", "[127.0.0.1]:2222", "#", "a b"};
  identitiesIn(file, ids);
  // One locked section for all the lookups, as a verifier's would be.
  std::vector<sshexec::ErrorOr<std::optional<std::string>>> got;
  const sshexec::Error lockErr = store->withLock([&](sshexec::LockedKnownHosts& locked) -> sshexec::Error {
    for (const std::string& id : ids) got.push_back(locked.lookup(id));
    return sshexec::Error();
  });
  if (lockErr) std::abort();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const Expected want = model(file, ids[i]);
    if (want.tooLong) {
      if (got[i] || !sshexec::errorIs(got[i].error(), sshexec::ErrKnownHostsLineTooLong)) std::abort();
      continue;
    }
    if (!got[i] || got[i]->has_value() != want.found || got[i]->value_or("") != want.key) std::abort();
  }
  return 0;
}
