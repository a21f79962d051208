// Annotations: the annotations of a cached object, in one heap block.
//
// A cluster holds tens of thousands of volumes and claims, each with a few
// annotations, and every one of them sits in a watch cache; a std::map of
// std::string costs about 150 bytes per entry there. This type keeps the
// entries sorted by key in a single block of length-prefixed texts (a key of
// the well-known table, which nearly every volume or claim carries, takes two
// bytes: a zero length and its index) and answers lookups by
// a linear scan, which is what a handful of entries wants.
//
// Entries read as pairs of std::string_view (`.first` key, `.second` value)
// that stay valid until the annotations are changed or destroyed. Copies are
// deep; not safe for concurrent change, safe for concurrent reading.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::kube {

class Annotations {
 public:
  using value_type = std::pair<std::string_view, std::string_view>;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Annotations::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = const value_type*;
    using reference = const value_type&;

    const_iterator() = default;
    reference operator*() const { return cur_; }
    pointer operator->() const { return &cur_; }
    const_iterator& operator++();
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.at_ == b.at_; }

   private:
    friend class Annotations;
    const_iterator(const uint8_t* at, const uint8_t* end) : at_(at), end_(end) { Load(); }
    void Load();

    const uint8_t* at_ = nullptr;    // the current entry; == end_ past the last
    const uint8_t* end_ = nullptr;
    const uint8_t* next_ = nullptr;  // the entry after the current one
    value_type cur_;
  };
  using iterator = const_iterator;

  Annotations() = default;
  Annotations(std::initializer_list<value_type> entries);
  Annotations(const Annotations& other);
  Annotations& operator=(const Annotations& other);
  Annotations(Annotations&&) noexcept = default;
  Annotations& operator=(Annotations&&) noexcept = default;

  // Builds the annotations from `entries` in any order; of entries with the
  // same key the last one wins, as when assigning them one by one to a map.
  static Annotations FromPairs(std::vector<std::pair<std::string, std::string>> entries);

  const_iterator begin() const;
  const_iterator end() const;
  const_iterator find(std::string_view key) const;
  size_t count(std::string_view key) const { return find(key) == end() ? 0 : 1; }
  bool empty() const { return !data_; }
  size_t size() const;
  // The value of `key`; throws std::out_of_range when there is none.
  std::string_view at(std::string_view key) const;

  // Adds the entry `key` or changes its value.
  void Set(std::string_view key, std::string_view value);
  // Removes the entry `key`; false when there was none.
  bool Erase(std::string_view key);

  friend bool operator==(const Annotations& a, const Annotations& b);

 private:
  std::string_view Block() const;
  void Assign(const std::vector<value_type>& sorted);

  // A varint with the size of the entries, then the entries; null when empty.
  std::unique_ptr<uint8_t[]> data_;
};

// Writes the annotations as a JSON object (for test failure messages and logs).
std::ostream& operator<<(std::ostream& os, const Annotations& a);

}  // namespace corvane::kube
