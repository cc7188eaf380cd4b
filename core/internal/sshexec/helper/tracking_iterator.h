// A forward iterator over a character buffer that records how far it was
// advanced, so that the end of the first JSON value in a body is known
// without a second scanner.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>

namespace sshexec {

// Iterates over chars from `p` on. Every increment of an iterator made with
// a `furthest` counter raises it to the offset (from `base`) reached, if that
// is further; copies share the counter, which must outlive them.
class TrackingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator() = default;
  TrackingIterator(const char* p, const char* base, std::size_t* furthest)
      : p_(p), base_(base), furthest_(furthest) {}
  reference operator*() const { return *p_; }
  TrackingIterator& operator++() {
    ++p_;
    if (furthest_) *furthest_ = std::max(*furthest_, static_cast<std::size_t>(p_ - base_));
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const TrackingIterator& o) const { return p_ == o.p_; }
  bool operator!=(const TrackingIterator& o) const { return p_ != o.p_; }

 private:
  const char* p_ = nullptr;
  const char* base_ = nullptr;
  std::size_t* furthest_ = nullptr;
};

}  // namespace sshexec
