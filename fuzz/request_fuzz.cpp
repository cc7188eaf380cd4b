// libFuzzer target: any body on standard input must give exactly one
// response line and never crash or hang.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sshexec/helper/helper.h"
#include "sshexec/base/io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  sshexec::StringSource in(body);
  sshexec::StringSink out;
  if (sshexec::RunHelper(in, out)) std::abort();
  // One line, ending in its only LF.
  if (out.bytes.empty() || out.bytes.back() != '\n' || out.bytes.find('\n') != out.bytes.size() - 1) std::abort();
  return 0;
}
