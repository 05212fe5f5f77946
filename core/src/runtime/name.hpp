// name.hpp: an owned UTF-8 string for series and feature names; short ones need no allocation.
#pragma once

#include <cstddef>
#include <cstring>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/scalable_allocator.hpp"

namespace runtime {

// Holds up to kInlineCapacity bytes in place (every feature name fits, "standard_deviation"
// being the longest at 18) and longer texts in one block of oneTBB's scalable allocator. Copying
// makes a new string; moving hands the text over and leaves the source empty.
class Name {
 public:
  static constexpr std::size_t kInlineCapacity = 24;

  Name() noexcept : size_(0) {}
  // Implicit, like std::string's: names are made from literals and from other strings.
  Name(std::string_view text) : size_(text.size()) {  // NOLINT(google-explicit-constructor)
    char* out = inline_;
    if (!is_inline()) {
      heap_ = ScalableAllocator<char>{}.allocate(size_);
      out = heap_;
    }
    if (size_ != 0) std::memcpy(out, text.data(), size_);
  }
  Name(const char* text) : Name(std::string_view(text)) {}  // NOLINT(google-explicit-constructor)
  Name(const std::string& text)                             // NOLINT(google-explicit-constructor)
      : Name(std::string_view(text)) {}

  Name(const Name& other) : Name(other.view()) {}
  Name(Name&& other) noexcept { take(other); }
  Name& operator=(const Name& other) { return *this = Name(other); }
  Name& operator=(Name&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  ~Name() { release(); }

  const char* data() const noexcept { return is_inline() ? inline_ : heap_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::string_view view() const noexcept { return {data(), size_}; }
  operator std::string_view() const noexcept { return view(); }  // NOLINT: a string, viewed

  friend bool operator==(const Name& a, const Name& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const Name& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const Name& a, const std::string& b) noexcept { return a.view() == b; }
  friend bool operator==(const Name& a, const char* b) noexcept { return a.view() == b; }
  friend std::ostream& operator<<(std::ostream& out, const Name& name) {
    return out << name.view();
  }

 private:
  bool is_inline() const noexcept { return size_ <= kInlineCapacity; }
  // Takes the text, or the block, of `other` and leaves it empty. Names are moved several times
  // on their way into a result, so an inline text is moved as the whole buffer, a copy of fixed
  // size that compiles to a few moves rather than a call; the bytes past the text mean nothing.
  void take(Name& other) noexcept {
    size_ = other.size_;
    if (is_inline()) {
      std::memcpy(inline_, other.inline_, kInlineCapacity);
    } else {
      heap_ = other.heap_;
    }
    other.size_ = 0;
  }
  void release() noexcept {
    if (!is_inline()) ScalableAllocator<char>{}.deallocate(heap_, size_);
    size_ = 0;
  }

  std::size_t size_;
  union {
    char inline_[kInlineCapacity];
    char* heap_;
  };
};

}  // namespace runtime
