#pragma once
// A list of weak references to the objects linked to a database or transaction. Two
// references are equal when they share their owner or when both have expired, so
// removing an empty or expired reference removes every dead entry.

#include <boost/weak_ptr.hpp>
#include <vector>

namespace sqlclient_internals {

template <class T>
bool WeakEqual(const boost::weak_ptr<T>& a, const boost::weak_ptr<T>& b) noexcept {
  return (!a.owner_before(b) && !b.owner_before(a)) || (a.expired() && b.expired());
}

template <class T>
class WeakList {
 public:
  void Add(const boost::weak_ptr<T>& entry) { entries_.push_back(entry); }
  // Removes every entry equal to the reference.
  void Remove(const boost::weak_ptr<T>& reference) {
    std::erase_if(entries_, [&](const boost::weak_ptr<T>& entry) { return WeakEqual(entry, reference); });
  }
  // The position of the first entry equal to the reference, or -1.
  int Find(const boost::weak_ptr<T>& reference) const {
    for (std::size_t i = 0; i < entries_.size(); ++i)
      if (WeakEqual(entries_[i], reference)) return static_cast<int>(i);
    return -1;
  }
  void EraseAt(int position) { entries_.erase(entries_.begin() + position); }
  void Clear() noexcept { entries_.clear(); }
  // The live entries, made shared for the caller's use.
  std::vector<boost::shared_ptr<T>> Live() const {
    std::vector<boost::shared_ptr<T>> live;
    for (const auto& entry : entries_)
      if (auto object = entry.lock()) live.push_back(std::move(object));
    return live;
  }
  const std::vector<boost::weak_ptr<T>>& Entries() const noexcept { return entries_; }
  std::size_t Size() const noexcept { return entries_.size(); }
  bool Empty() const noexcept { return entries_.empty(); }

 private:
  std::vector<boost::weak_ptr<T>> entries_;
};

}  // namespace sqlclient_internals
