// Key material in memory: `zero` wipes a buffer in a way the compiler may
// not elide, appendWipeOnGrow grows a buffer without leaving a copy behind,
// SecretBytes is a byte buffer that wipes itself on every way out, and
// WipeOnExit wipes buffers of other kinds when a scope ends. Not
// thread-safe; one owner at a time.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace sshexec {

// Overwrites every byte with 0; an empty buffer is left alone.
void zero(std::span<unsigned char> bytes) noexcept;
void zero(std::span<char> bytes) noexcept;
inline void zero(std::string& bytes) noexcept { zero(std::span<char>(bytes.data(), bytes.size())); }
inline void zero(std::vector<unsigned char>& bytes) noexcept { zero(std::span<unsigned char>(bytes)); }
inline void zero(std::vector<char>& bytes) noexcept { zero(std::span<char>(bytes)); }
template <std::size_t N>
void zero(std::array<unsigned char, N>& bytes) noexcept {
  zero(std::span<unsigned char>(bytes));
}
template <std::size_t N>
void zero(std::array<char, N>& bytes) noexcept {
  zero(std::span<char>(bytes));
}

// The filled front of a raw buffer: `data` and a reference to the count of
// bytes written so far, read only when the bytes are wiped.
struct FilledBytes {
  char* data;
  const std::size_t& filled;
};
inline void zero(const FilledBytes& region) noexcept { zero(std::span<char>(region.data, region.filled)); }

// Appends `more` to `bytes`. When the block held has no room for it, the
// content first moves to a new block of at least twice the capacity, and
// the old block is wiped before it is freed: the library's own growth would
// free it with the bytes still in it. The one way secret-holding buffers
// grow.
void appendWipeOnGrow(std::string& bytes, std::string_view more);
void appendWipeOnGrow(std::vector<unsigned char>& bytes, std::string_view more);

// A heap buffer that is wiped before its memory is given back: on
// destruction, on assignment and on growth (growth copies into a new block
// and wipes the old one, so no copy of a secret is left behind by
// reallocation). Moving transfers the block; the source is left empty.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size) : bytes_(size) {}
  explicit SecretBytes(std::string_view text) : bytes_(text.begin(), text.end()) {}
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      wipe();
      bytes_ = std::move(other.bytes_);
      other.bytes_.clear();
    }
    return *this;
  }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { wipe(); }

  // An explicit copy, for the places that hand out a copy the receiver wipes.
  SecretBytes clone() const { return SecretBytes(view()); }

  unsigned char* data() noexcept { return bytes_.data(); }
  const unsigned char* data() const noexcept { return bytes_.data(); }
  std::size_t size() const noexcept { return bytes_.size(); }
  bool empty() const noexcept { return bytes_.empty(); }
  std::string_view view() const noexcept {
    return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
  }
  std::span<unsigned char> span() noexcept { return bytes_; }

  // Appends, moving to a larger block (and wiping the old one) when needed.
  void append(std::string_view more);
  // Shrinks the logical size; the cut bytes are wiped first.
  void resize(std::size_t size);
  // Overwrites the content with zeros; the size stays.
  void wipe() noexcept { zero(std::span<unsigned char>(bytes_)); }

 private:
  std::vector<unsigned char> bytes_;
};

inline void zero(SecretBytes& bytes) noexcept { bytes.wipe(); }

// Wipes the buffers it names when its scope ends, on every way out (return
// or exception): `WipeOnExit wipe(key, iv);`. A buffer given as an lvalue
// is held by reference and its extent read at exit, so whatever was written
// into it after the guard was made is wiped too; it must outlive the guard
// (declare the guard after it). FilledBytes is held by value. Any buffer
// that `zero` takes may be named.
template <typename... Buffers>
class [[nodiscard]] WipeOnExit {
 public:
  explicit WipeOnExit(Buffers&&... buffers) noexcept : buffers_(std::forward<Buffers>(buffers)...) {}
  ~WipeOnExit() {
    std::apply([](auto&... buffer) { (zero(buffer), ...); }, buffers_);
  }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::tuple<Buffers...> buffers_;
};
template <typename... Buffers>
WipeOnExit(Buffers&&...) -> WipeOnExit<Buffers...>;

}  // namespace sshexec
