// feature_map.hpp: one series' results, feature name to value, compact for the minimal set.
//
// Nearly every map holds the minimal set's ten records, whose names and order are fixed. Such a
// map keeps only the ten values, in place (96 bytes, no allocation, no hashing); the names are
// implied by their positions. Records of any other shape go into a keyed hash map, with the
// rules of every map of the driver: a repeated name keeps its first key and takes the later value.
//
// The iteration order of a map means nothing, as for every map of the module: a compact map
// starts its round of the ten names at a position drawn for it from the thread's map keys, so
// that no caller comes to rely on one order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <variant>

#include "features/common/feature_function.hpp"
#include "features/minimal/functional/minimal_features.hpp"
#include "runtime/keyed_hash.hpp"
#include "runtime/name.hpp"
#include "runtime/string_map.hpp"

namespace extractor {

class FeatureMap {
  static constexpr std::size_t kCount = features::minimal::functional::kMinimalFeatureCount;

  // The minimal set's values in its order, and where iteration starts.
  struct Compact {
    double values[kCount];
    std::uint8_t first;
  };
  using Keyed = runtime::StringMap<double>;

 public:
  // What iteration yields: a view of the name and the value.
  struct Entry {
    std::string_view first;
    double second;
  };

  class const_iterator {
   public:
    const Entry& operator*() const noexcept { return entry_; }
    const Entry* operator->() const noexcept { return &entry_; }
    const_iterator& operator++() noexcept {
      if (compact_ != nullptr) {
        ++step_;
      } else {
        ++keyed_;
      }
      load();
      return *this;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) noexcept {
      return a.step_ == b.step_ && a.keyed_ == b.keyed_;
    }

   private:
    friend class FeatureMap;
    const_iterator(const Compact* compact, std::size_t step) noexcept
        : compact_(compact), step_(step) {
      load();
    }
    const_iterator(Keyed::const_iterator keyed, Keyed::const_iterator end) noexcept
        : keyed_(keyed), keyed_end_(end) {
      load();
    }
    void load() noexcept {
      if (compact_ != nullptr) {
        if (step_ == kCount) return;
        std::size_t at = compact_->first + step_;  // first < kCount, so one wrap at most
        if (at >= kCount) at -= kCount;
        entry_ = {features::minimal::functional::kMinimalFeatureNames[at], compact_->values[at]};
      } else if (!(keyed_ == keyed_end_)) {
        entry_ = {keyed_->first.view(), keyed_->second};
      }
    }

    const Compact* compact_ = nullptr;
    std::size_t step_ = 0;
    Keyed::const_iterator keyed_;
    Keyed::const_iterator keyed_end_;
    Entry entry_{};
  };
  using iterator = const_iterator;

  FeatureMap() = default;

  // The map of one series' records, which it consumes.
  static FeatureMap from_records(features::common::FeatureRecords& records) {
    if (in_set_order(records)) {
      Compact compact;
      for (std::size_t i = 0; i < kCount; ++i) compact.values[i] = records[i].value;
      compact.first = first_position();
      records.clear();
      return FeatureMap(compact);
    }
    Keyed keyed;
    if (!records.empty()) keyed.reserve(records.size());
    for (auto& record : records) keyed.insert_or_assign(std::move(record.name), record.value);
    records.clear();
    return FeatureMap(std::move(keyed));
  }

  std::size_t size() const noexcept {
    return compact() != nullptr ? kCount : std::get<Keyed>(storage_).size();
  }
  bool empty() const noexcept { return size() == 0; }

  const_iterator begin() const noexcept {
    if (const Compact* c = compact()) return const_iterator(c, 0);
    const Keyed& keyed = std::get<Keyed>(storage_);
    return const_iterator(keyed.begin(), keyed.end());
  }
  const_iterator end() const noexcept {
    if (const Compact* c = compact()) return const_iterator(c, kCount);
    const Keyed& keyed = std::get<Keyed>(storage_);
    return const_iterator(keyed.end(), keyed.end());
  }

  const_iterator find(std::string_view name) const noexcept {
    if (const Compact* c = compact()) {
      for (std::size_t at = 0; at < kCount; ++at) {
        if (features::minimal::functional::kMinimalFeatureNames[at] == name)
          return const_iterator(c, (at + kCount - c->first) % kCount);
      }
      return end();
    }
    const Keyed& keyed = std::get<Keyed>(storage_);
    return const_iterator(keyed.find(name), keyed.end());
  }

  // The value stored for `name`, a new entry of 0.0 if there is none. A compact map becomes a
  // keyed one first.
  double& operator[](runtime::Name name) { return to_keyed()[std::move(name)]; }

  friend bool operator==(const FeatureMap& a, const FeatureMap& b) {
    return runtime::same_entries(a, b);
  }

 private:
  explicit FeatureMap(Compact compact) noexcept : storage_(compact) {}
  explicit FeatureMap(Keyed keyed) noexcept : storage_(std::move(keyed)) {}

  static bool in_set_order(const features::common::FeatureRecords& records) noexcept {
    if (records.size() != kCount) return false;
    for (std::size_t i = 0; i < kCount; ++i) {
      if (records[i].name.view() != features::minimal::functional::kMinimalFeatureNames[i])
        return false;
    }
    return true;
  }

  // A position drawn from the thread's next map key, mixed so that neighbouring keys spread.
  static std::uint8_t first_position() {
    const runtime::SipKey key = runtime::next_map_key();
    const std::uint64_t mixed = (key.k0 ^ key.k1) * 0x9E37'79B9'7F4A'7C15ULL;
    return static_cast<std::uint8_t>((mixed >> 32) % kCount);
  }

  const Compact* compact() const noexcept { return std::get_if<Compact>(&storage_); }

  Keyed& to_keyed() {
    if (const Compact* c = compact()) {
      Keyed keyed;
      keyed.reserve(kCount);
      for (std::size_t i = 0; i < kCount; ++i)
        keyed.try_emplace(features::minimal::functional::kMinimalFeatureNames[i], c->values[i]);
      storage_ = std::move(keyed);
    }
    return std::get<Keyed>(storage_);
  }

  std::variant<Keyed, Compact> storage_;
};

}  // namespace extractor
