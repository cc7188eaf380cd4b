// No core file and no tracing by other processes: the platform calls that
// keep the helper's memory (passphrases, keys) out of other hands. Linux and
// macOS branches side by side; the macOS branch cannot be built on these
// Linux machines.
#pragma once

namespace kxssh {

// Sets the core file limit to 0 (soft and hard) and keeps processes of the
// same user from attaching to this one or reading its memory (Linux: the
// process is made non-dumpable; macOS: PT_DENY_ATTACH, which ends the
// process if a debugger is already attached). A failure of either step is
// ignored: both are defence in depth, and the helper's work does not depend
// on them.
void forbidCoreFilesAndTracing() noexcept;

}  // namespace kxssh
