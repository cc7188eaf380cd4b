// Key material in memory: `zero` wipes a buffer in a way the compiler may
// not elide, and SecretBytes is a byte buffer that wipes itself on every way
// out. Not thread-safe; one owner at a time.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sshexec {

// Overwrites every byte with 0; an empty buffer is left alone.
void zero(std::span<unsigned char> bytes) noexcept;
void zero(std::span<char> bytes) noexcept;
inline void zero(std::string& bytes) noexcept { zero(std::span<char>(bytes.data(), bytes.size())); }
inline void zero(std::vector<unsigned char>& bytes) noexcept { zero(std::span<unsigned char>(bytes)); }
inline void zero(std::vector<char>& bytes) noexcept { zero(std::span<char>(bytes)); }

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

}  // namespace sshexec
