#pragma once
// Insertion-ordered map: replacing a value keeps its place, a new key goes to the end.
// Lookups are linear: the maps of this system are small (tens of entries) and are never
// consulted inside the simulation step loop, where names are resolved to indices once.
#include <algorithm>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.hpp"

namespace core {

template <typename K, typename V>
class OrderedMap {
 public:
  using value_type = std::pair<K, V>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  OrderedMap() = default;
  OrderedMap(std::initializer_list<value_type> items) {
    for (const auto& item : items) insert_or_assign(item.first, item.second);
  }

  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  void clear() { items_.clear(); }

  iterator find(const K& key) {
    return std::find_if(items_.begin(), items_.end(), [&](const value_type& p) { return p.first == key; });
  }
  const_iterator find(const K& key) const {
    return std::find_if(items_.begin(), items_.end(), [&](const value_type& p) { return p.first == key; });
  }
  bool contains(const K& key) const { return find(key) != items_.end(); }

  // Position of a key in insertion order, or -1.
  long index_of(const K& key) const {
    auto it = find(key);
    return it == items_.end() ? -1 : static_cast<long>(it - items_.begin());
  }

  V& at(const K& key) {
    auto it = find(key);
    if (it == items_.end()) throw MissingKeyError(key_text(key));
    return it->second;
  }
  const V& at(const K& key) const {
    auto it = find(key);
    if (it == items_.end()) throw MissingKeyError(key_text(key));
    return it->second;
  }
  const V* get(const K& key) const {
    auto it = find(key);
    return it == items_.end() ? nullptr : &it->second;
  }
  V* get(const K& key) {
    auto it = find(key);
    return it == items_.end() ? nullptr : &it->second;
  }

  // Default-constructs a missing value at the end, like a dict's setdefault.
  V& operator[](const K& key) {
    auto it = find(key);
    if (it != items_.end()) return it->second;
    items_.emplace_back(key, V{});
    return items_.back().second;
  }

  void insert_or_assign(const K& key, V value) {
    auto it = find(key);
    if (it != items_.end()) {
      it->second = std::move(value);
    } else {
      items_.emplace_back(key, std::move(value));
    }
  }

  bool erase(const K& key) {
    auto it = find(key);
    if (it == items_.end()) return false;
    items_.erase(it);
    return true;
  }

  std::vector<K> keys() const {
    std::vector<K> out;
    out.reserve(items_.size());
    for (const auto& p : items_) out.push_back(p.first);
    return out;
  }

  const value_type& front() const { return items_.front(); }
  const value_type& back() const { return items_.back(); }

  friend bool operator==(const OrderedMap& a, const OrderedMap& b) { return a.items_ == b.items_; }

 private:
  static std::string key_text(const K& key) {
    if constexpr (std::is_convertible_v<K, std::string>) {
      return "'" + std::string(key) + "'";
    } else {
      return std::to_string(key);
    }
  }

  std::vector<value_type> items_;
};

}  // namespace core
