// string_map.hpp: the hash map behind every string-keyed map of the module.
//
// Open addressing with linear probing in one block per map: the slots' hashes first, then the
// entries. Each map hashes with a key of its own (KeyedHash), and entries are iterated in slot
// order, which follows from that key, so the iteration order means nothing and differs from map
// to map. A key's hash is computed once, when it is inserted, and carried in its slot: growing
// moves entries without hashing again, and lookups compare keys only where the hashes agree.
// Erasing shifts the following entries of its run back, so no slot is ever marked deleted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

#include "runtime/internal_failure.hpp"
#include "runtime/keyed_hash.hpp"
#include "runtime/name.hpp"
#include "runtime/scalable_allocator.hpp"

namespace runtime {

// Whether two maps from names to values hold the same names with equal values, whatever their
// orders: the equality of every map of names.
template <class Map>
bool same_entries(const Map& a, const Map& b) {
  if (a.size() != b.size()) return false;
  for (const auto& entry : a) {
    const auto found = b.find(entry.first);
    if (found == b.end() || !(found->second == entry.second)) return false;
  }
  return true;
}

template <class V>
class StringMap {
 public:
  struct Entry {
    Name first;
    V second;
  };
  using value_type = Entry;

  template <bool Const>
  class Iterator {
    using E = std::conditional_t<Const, const Entry, Entry>;

   public:
    Iterator() = default;
    Iterator(const std::uint64_t* tags, E* entries, std::size_t at, std::size_t end) noexcept
        : tags_(tags), entries_(entries), at_(at), end_(end) {
      skip_empty();
    }
    operator Iterator<true>() const noexcept {  // NOLINT: as for standard containers
      return Iterator<true>(tags_, entries_, at_, end_);
    }
    E& operator*() const noexcept { return entries_[at_]; }
    E* operator->() const noexcept { return entries_ + at_; }
    Iterator& operator++() noexcept {
      ++at_;
      skip_empty();
      return *this;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) noexcept { return a.at_ == b.at_; }

   private:
    void skip_empty() noexcept {
      while (at_ != end_ && tags_[at_] == 0) ++at_;
    }
    const std::uint64_t* tags_ = nullptr;
    E* entries_ = nullptr;
    std::size_t at_ = 0;
    std::size_t end_ = 0;
  };
  using iterator = Iterator<false>;
  using const_iterator = Iterator<true>;

  StringMap() = default;
  StringMap(std::initializer_list<std::pair<Name, V>> entries) {
    reserve(entries.size());
    for (const auto& [key, value] : entries) try_emplace(key, value);
  }
  StringMap(const StringMap& other) : hash_() {
    reserve(other.size());
    for (const Entry& entry : other) try_emplace(entry.first, entry.second);
  }
  StringMap(StringMap&& other) noexcept
      : hash_(other.hash_),
        block_(std::exchange(other.block_, nullptr)),
        capacity_(std::exchange(other.capacity_, 0)),
        size_(std::exchange(other.size_, 0)) {}
  StringMap& operator=(StringMap other) noexcept {
    std::swap(hash_, other.hash_);
    std::swap(block_, other.block_);
    std::swap(capacity_, other.capacity_);
    std::swap(size_, other.size_);
    return *this;
  }
  ~StringMap() { destroy(); }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  iterator begin() noexcept { return iterator(tags(), entries(), 0, capacity_); }
  iterator end() noexcept { return iterator(tags(), entries(), capacity_, capacity_); }
  const_iterator begin() const noexcept { return const_iterator(tags(), entries(), 0, capacity_); }
  const_iterator end() const noexcept {
    return const_iterator(tags(), entries(), capacity_, capacity_);
  }

  // Room for n entries in all, so that filling them allocates nothing more.
  void reserve(std::size_t n) {
    if (n > max_load(capacity_)) rehash(capacity_for(n));
  }

  iterator find(std::string_view key) noexcept {
    const std::size_t at = find_slot(key);
    return at == capacity_ ? end() : iterator(tags(), entries(), at, capacity_);
  }
  const_iterator find(std::string_view key) const noexcept {
    const std::size_t at = find_slot(key);
    return at == capacity_ ? end() : const_iterator(tags(), entries(), at, capacity_);
  }

  // Inserts key -> V(args...) unless the key is there; returns the entry and whether it is new.
  template <class... Args>
  std::pair<iterator, bool> try_emplace(Name key, Args&&... args) {
    const std::uint64_t tag = tag_of(key);
    std::size_t at = probe(key, tag);
    if (at < capacity_ && tags()[at] == tag)
      return {iterator(tags(), entries(), at, capacity_), false};
    if (size_ + 1 > max_load(capacity_)) {
      rehash(capacity_for(size_ + 1 > 4 ? 2 * (size_ + 1) : 4));
      at = probe(key, tag);
    }
    std::construct_at(entries() + at, Entry{std::move(key), V(std::forward<Args>(args)...)});
    tags()[at] = tag;
    ++size_;
    return {iterator(tags(), entries(), at, capacity_), true};
  }
  std::pair<iterator, bool> emplace(Name key, V value) {
    return try_emplace(std::move(key), std::move(value));
  }
  // A key that is there keeps its stored name and takes the new value.
  std::pair<iterator, bool> insert_or_assign(Name key, V value) {
    auto result = try_emplace(std::move(key), std::move(value));
    if (!result.second) result.first->second = std::move(value);
    return result;
  }
  V& operator[](Name key) { return try_emplace(std::move(key)).first->second; }

  // Removes the entry of `key`, if there is one; returns how many were removed.
  std::size_t erase(std::string_view key) noexcept {
    std::size_t hole = find_slot(key);
    if (hole == capacity_) return 0;
    std::destroy_at(entries() + hole);
    tags()[hole] = 0;
    --size_;
    // Entries after the hole whose home slot does not lie between the hole and themselves would
    // no longer be found: move each such one into the hole, which moves on to where it stood.
    const std::size_t mask = capacity_ - 1;
    for (std::size_t at = (hole + 1) & mask; tags()[at] != 0; at = (at + 1) & mask) {
      const std::size_t home = static_cast<std::size_t>(tags()[at] >> 8) & mask;
      if (((at - home) & mask) < ((at - hole) & mask)) continue;
      std::construct_at(entries() + hole, std::move(entries()[at]));
      std::destroy_at(entries() + at);
      tags()[hole] = std::exchange(tags()[at], 0);
      hole = at;
    }
    return 1;
  }

  friend bool operator==(const StringMap& a, const StringMap& b) { return same_entries(a, b); }

 private:
  static constexpr std::size_t kSlotBytes = sizeof(std::uint64_t) + sizeof(Entry);
  static_assert(alignof(Entry) <= alignof(std::uint64_t));

  // At least one slot, and one in eight, stays empty, so every probe ends at an empty slot.
  static std::size_t max_load(std::size_t capacity) noexcept {
    return capacity == 0 ? 0 : capacity - 1 - capacity / 8;
  }
  static std::size_t capacity_for(std::size_t n) {
    std::size_t capacity = 2;
    while (max_load(capacity) < n) {
      if (capacity > std::numeric_limits<std::size_t>::max() / (2 * kSlotBytes))
        abort_on_allocation_failure(std::numeric_limits<std::size_t>::max());
      capacity *= 2;
    }
    return capacity;
  }

  // The hash with its lowest bit set: a slot's tag is never 0, which marks an empty slot.
  std::uint64_t tag_of(std::string_view key) const noexcept { return hash_(key) | 1; }

  std::uint64_t* tags() const noexcept { return static_cast<std::uint64_t*>(block_); }
  Entry* entries() const noexcept {
    return block_ == nullptr ? nullptr
                             : reinterpret_cast<Entry*>(static_cast<unsigned char*>(block_) +
                                                        capacity_ * sizeof(std::uint64_t));
  }

  // The slot that holds `key`, or the empty slot where it would go; capacity_ for no block.
  std::size_t probe(std::string_view key, std::uint64_t tag) const noexcept {
    if (capacity_ == 0) return 0;
    const std::size_t mask = capacity_ - 1;
    std::size_t at = static_cast<std::size_t>(tag >> 8) & mask;
    while (tags()[at] != 0) {
      if (tags()[at] == tag && entries()[at].first.view() == key) return at;
      at = (at + 1) & mask;
    }
    return at;
  }
  std::size_t find_slot(std::string_view key) const noexcept {
    if (size_ == 0) return capacity_;
    const std::uint64_t tag = tag_of(key);
    const std::size_t at = probe(key, tag);
    return tags()[at] == tag ? at : capacity_;
  }

  // Moves every entry into a new block of `capacity` slots, placed by its carried hash.
  void rehash(std::size_t capacity) {
    void* block = ScalableAllocator<unsigned char>{}.allocate(capacity * kSlotBytes);
    auto* new_tags = static_cast<std::uint64_t*>(block);
    auto* new_entries = reinterpret_cast<Entry*>(static_cast<unsigned char*>(block) +
                                                 capacity * sizeof(std::uint64_t));
    for (std::size_t i = 0; i < capacity; ++i) new_tags[i] = 0;
    const std::size_t mask = capacity - 1;
    for (std::size_t i = 0; i < capacity_; ++i) {
      const std::uint64_t tag = tags()[i];
      if (tag == 0) continue;
      std::size_t at = static_cast<std::size_t>(tag >> 8) & mask;
      while (new_tags[at] != 0) at = (at + 1) & mask;
      std::construct_at(new_entries + at, std::move(entries()[i]));
      std::destroy_at(entries() + i);
      new_tags[at] = tag;
    }
    release_block();
    block_ = block;
    capacity_ = capacity;
  }

  void release_block() noexcept {
    if (block_ != nullptr)
      ScalableAllocator<unsigned char>{}.deallocate(static_cast<unsigned char*>(block_), 0);
  }

  void destroy() noexcept {
    if (block_ == nullptr) return;
    for (std::size_t i = 0; i < capacity_; ++i) {
      if (tags()[i] != 0) std::destroy_at(entries() + i);
    }
    release_block();
    block_ = nullptr;
    capacity_ = 0;
    size_ = 0;
  }

  KeyedHash hash_;
  void* block_ = nullptr;
  std::size_t capacity_ = 0;  // 0 or a power of two
  std::size_t size_ = 0;
};

}  // namespace runtime
