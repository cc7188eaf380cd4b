// Process-wide protection of the secrets the helper holds: no core file, no
// other process reading its memory, and no dead stack frame left holding key
// material at exit.
#pragma once

namespace kxssh {

// Turns off core files and keeps processes of the same user from attaching
// to the process or reading its memory (how, on each system: debug_guard.h).
// Call first thing in main. A failure of either step is ignored: both are defence in depth, and
// the helper's work does not depend on them.
void guardProcess() noexcept;

// Overwrites the stack below the caller's frame, where the frames of
// finished calls (key derivation, decryption, parsing) may still hold
// secrets, as deep as the process has written it (up to 64 KiB), and the
// vector registers, where the last copies leave some. Call from main once
// the work is done.
void scrubAfterUse() noexcept;

}  // namespace kxssh
