// Error values shared by every part of the helper: a message, wrapped causes
// and joined members, with recognition through the whole chain. Nothing in
// the helper throws across a module boundary; failures travel as Error.
#pragma once

#include <cassert>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace sshexec {

// An Error is either success (the default) or a shared, immutable node.
// Copies are cheap and share the node, which is also what gives the
// distinguished errors their identity: errorIs compares nodes, not texts.
// Thread-safety: immutable after construction, safe to share across threads.
class [[nodiscard]] Error {
 public:
  Error() noexcept = default;

  // True when this holds a failure.
  explicit operator bool() const noexcept { return node_ != nullptr; }
  bool ok() const noexcept { return node_ == nullptr; }

  // The full text; empty for success.
  const std::string& message() const noexcept;

  // A plain failure with a fixed text and no cause.
  static Error make(std::string text);
  // The operating system's error code, printed as the system's text for it
  // with a lower-case first letter ("no such file or directory").
  static Error fromErrno(int code);
  // A failure with a text and explicit causes (what %w placeholders carry).
  static Error withCauses(std::string text, std::vector<Error> causes);
  // A joined error: the present members in order, texts separated by LF.
  // With no member present the result is success.
  static Error join(std::vector<Error> members);

  // Recognition helpers; see errorIs / errorIsErrno below.
  friend bool errorIs(const Error& err, const Error& target) noexcept;
  friend bool errorIsErrno(const Error& err, int code) noexcept;

 private:
  struct Node {
    std::string text;
    std::vector<Error> causes;  // wrapped causes and joined members alike
    int sysCode = 0;            // set only for fromErrno
  };
  explicit Error(std::shared_ptr<const Node> node) noexcept : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// True when `target` is `err` itself or any error reachable from it through
// wrapped causes and joined members, searched depth first. Errors are
// compared by identity (the node they share), never by text.
bool errorIs(const Error& err, const Error& target) noexcept;
// True when an operating system error with `code` is reachable from `err`.
bool errorIsErrno(const Error& err, int code) noexcept;

// `err` with `marker` added as a further cause: the same text, `err` itself
// still recognisable, and `marker` recognisable too. A marker names the
// failure point an error came from where its causes alone would not (the
// server refused the key, the dial failed); it is never printed. Success
// stays success.
Error withMarker(const Error& err, const Error& marker);

// Joins up to any number of optional errors; absent ones are skipped.
inline Error joinErrors(std::initializer_list<Error> members) {
  return Error::join(std::vector<Error>(members));
}

// One argument of errorf. %s and %q take text, %d takes an integer, %w takes
// an Error (its text is printed in place and it stays recognisable).
class FormatArg {
 public:
  FormatArg(std::string_view s) : kind_(Kind::text), text_(s) {}             // NOLINT
  FormatArg(const std::string& s) : kind_(Kind::text), text_(s) {}          // NOLINT
  FormatArg(const char* s) : kind_(Kind::text), text_(s) {}                 // NOLINT
  FormatArg(int v) : kind_(Kind::integer), int_(v) {}                       // NOLINT
  FormatArg(long v) : kind_(Kind::integer), int_(v) {}                      // NOLINT
  FormatArg(long long v) : kind_(Kind::integer), int_(v) {}                 // NOLINT
  FormatArg(unsigned v) : kind_(Kind::integer), int_(v) {}                  // NOLINT
  FormatArg(unsigned long v) : kind_(Kind::unsignedInteger), uint_(v) {}    // NOLINT
  FormatArg(unsigned long long v) : kind_(Kind::unsignedInteger), uint_(v) {}  // NOLINT
  FormatArg(const Error& e) : kind_(Kind::error), err_(&e) {}               // NOLINT

 private:
  friend Error formatError(std::string_view format, std::initializer_list<FormatArg> args);
  enum class Kind { text, integer, unsignedInteger, error };
  Kind kind_;
  std::string_view text_{};
  long long int_ = 0;
  unsigned long long uint_ = 0;
  const Error* err_ = nullptr;
};

Error formatError(std::string_view format, std::initializer_list<FormatArg> args);

// errorf("sshexec: open %q: %w", path, cause): builds an error from a message
// format. Every %w argument becomes a recognisable cause. A %w given a
// success prints the text "none" and adds no cause; no caller should rely
// on that.
template <typename... Args>
Error errorf(std::string_view format, const Args&... args) {
  return formatError(format, {FormatArg(args)...});
}

// A value or an error, for functions that produce something. A function
// returns either directly (`return err;`, `return value;`); its caller writes
//
//   auto key = parseKey(text);
//   if (!key) return key.error();
//   use(*key);
//
// T needs no default constructor. Reading the value of a failed ErrorOr is
// a programming error, caught by an assertion in debug builds. Building one
// from a success Error is one too: a success must carry its value.
template <typename T>
class [[nodiscard]] ErrorOr {
 public:
  using value_type = T;

  // A success holding `value` (or anything that converts to T).
  template <typename U = T>
    requires(std::is_constructible_v<T, U &&> && std::is_convertible_v<U &&, T> &&
             !std::is_same_v<std::remove_cvref_t<U>, Error> &&
             !std::is_same_v<std::remove_cvref_t<U>, ErrorOr>)
  ErrorOr(U&& value)  // NOLINT(google-explicit-constructor)
      : state_(std::in_place_index<0>, std::forward<U>(value)) {}

  // A failure; `err` must hold one.
  ErrorOr(Error err) noexcept  // NOLINT(google-explicit-constructor)
      : state_(std::in_place_index<1>, std::move(err)) {
    assert(std::get<1>(state_) && "ErrorOr made from a success Error");
  }

  // True when a value is held.
  explicit operator bool() const noexcept { return state_.index() == 0; }
  bool ok() const noexcept { return state_.index() == 0; }

  // The failure; success when a value is held.
  Error error() const noexcept { return state_.index() == 0 ? Error() : std::get<1>(state_); }

  // The value; only when one is held.
  T& value() & noexcept { return *checked(); }
  const T& value() const& noexcept { return *checked(); }
  T&& value() && noexcept { return std::move(*checked()); }
  T& operator*() & noexcept { return *checked(); }
  const T& operator*() const& noexcept { return *checked(); }
  T&& operator*() && noexcept { return std::move(*checked()); }
  T* operator->() noexcept { return checked(); }
  const T* operator->() const noexcept { return checked(); }

 private:
  T* checked() noexcept {
    assert(state_.index() == 0 && "value of a failed ErrorOr read");
    return std::get_if<0>(&state_);
  }
  const T* checked() const noexcept {
    assert(state_.index() == 0 && "value of a failed ErrorOr read");
    return std::get_if<0>(&state_);
  }

  std::variant<T, Error> state_;
};

}  // namespace sshexec
