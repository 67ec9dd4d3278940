// A map that threads share: every access takes its lock, so a store is seen by any read that
// follows it on whatever thread.

#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace bellis {

template <class Value>
class BellisSafeMutableDictionary {
 public:
  std::vector<std::string> allKeys() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> keys;
    keys.reserve(map_.size());
    for (const auto& [key, value] : map_) keys.push_back(key);
    return keys;
  }
  std::optional<Value> objectForKey(const std::string& key) const {
    std::lock_guard lock(mutex_);
    const auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<Value> valueForKey(const std::string& key) const { return objectForKey(key); }
  void setObject(Value value, const std::string& key) {
    std::lock_guard lock(mutex_);
    map_.insert_or_assign(key, std::move(value));
  }
  // An empty value removes the key.
  void setValue(std::optional<Value> value, const std::string& key) {
    if (!value) {
      removeObjectForKey(key);
      return;
    }
    setObject(std::move(*value), key);
  }
  void removeObjectForKey(const std::string& key) {
    std::lock_guard lock(mutex_);
    map_.erase(key);
  }
  void removeAllObjects() {
    std::lock_guard lock(mutex_);
    map_.clear();
  }
  size_t count() const {
    std::lock_guard lock(mutex_);
    return map_.size();
  }
  // A copy of the whole map: a live one would bypass the lock.
  std::map<std::string, Value> getDictionary() const {
    std::lock_guard lock(mutex_);
    return map_;
  }
  // "{key, key, ...}".
  std::string description() const {
    std::ostringstream out;
    out << '{';
    const char* separator = "";
    for (const auto& key : allKeys()) {
      out << separator << key;
      separator = ", ";
    }
    out << '}';
    return out.str();
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Value> map_;
};

}  // namespace bellis
