// arrow_owned.hpp: Arrow C structures this code has taken over, each released exactly once (by
// its owner's destructor).
#pragma once

#include <utility>

#include "columnar/arrow_abi.hpp"

namespace columnar::arrow {

// Owns one C structure (ArrowSchema, ArrowArray or ArrowArrayStream): moving it is a bitwise
// copy that marks the source released, as the C data interface defines a move.
template <class Struct>
class Owned {
 public:
  Owned() noexcept = default;
  // Takes over `*source`, which is left marked released.
  static Owned take(Struct* source) noexcept {
    Owned owned;
    owned.value_ = *source;
    source->release = nullptr;
    return owned;
  }
  Owned(Owned&& other) noexcept : value_(other.value_) { other.value_.release = nullptr; }
  Owned& operator=(Owned&& other) noexcept {
    Owned(std::move(other)).swap(*this);
    return *this;
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    // The callback marks the structure released itself; cleared here too in case it does not.
    if (value_.release != nullptr) value_.release(&value_);
    value_.release = nullptr;
  }

  Struct* get() noexcept { return &value_; }
  const Struct& operator*() const noexcept { return value_; }
  const Struct* operator->() const noexcept { return &value_; }
  void swap(Owned& other) noexcept { std::swap(value_, other.value_); }

 private:
  Struct value_{};  // release == nullptr: nothing owned
};

using OwnedSchema = Owned<ArrowSchema>;
using OwnedArray = Owned<ArrowArray>;
using OwnedStream = Owned<ArrowArrayStream>;

}  // namespace columnar::arrow
