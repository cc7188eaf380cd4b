// Test seams: a hook pointer (a testhooks:: function pointer) replaced for
// one scope and restored on every way out of it, a failed assertion's
// early return and an exception included, so that no replacement leaks
// into a later test.
#pragma once

#include <utility>

namespace kxtest {

template <typename Hook>
class [[nodiscard]] ScopedHook {
 public:
  ScopedHook(Hook& hook, Hook replacement) : hook_(hook), saved_(std::exchange(hook, replacement)) {}
  ~ScopedHook() { hook_ = saved_; }
  ScopedHook(const ScopedHook&) = delete;
  ScopedHook& operator=(const ScopedHook&) = delete;

 private:
  Hook& hook_;
  Hook saved_;
};

}  // namespace kxtest
