#pragma once
// The work one pattern search may do. The matcher walks the text through a
// counting iterator: every move, read and comparison of a text position spends
// one step, and the search is abandoned (by the exception StepsSpent) when the
// budget runs out. The budget grows with the text, never with the pattern, so a
// hostile expression costs a call no more than a long text would.

#include <unicode/umachine.h>

#include <cstddef>
#include <cstdint>
#include <iterator>

namespace cacheudf {

// Steps every search may take, steps per byte of text on top, and the cap.
inline constexpr std::uint64_t kBaseSearchSteps = 200'000;
inline constexpr std::uint64_t kSearchStepsPerByte = 16;
inline constexpr std::uint64_t kMaxSearchSteps = 128'000'000;

// The budget of a search over a text of that many bytes.
constexpr std::uint64_t searchStepBudget(std::size_t textBytes) noexcept {
  const std::uint64_t perByte = static_cast<std::uint64_t>(textBytes) * kSearchStepsPerByte;
  const std::uint64_t wanted = kBaseSearchSteps + perByte;
  return wanted < kMaxSearchSteps ? wanted : kMaxSearchSteps;
}

// Thrown when a search has spent its budget.
struct StepsSpent {};

class StepBudget {
 public:
  explicit StepBudget(std::uint64_t limit) noexcept : limit_(limit) {}

  void spend() {
    if (++spent_ > limit_) throw StepsSpent{};
  }
  // The steps taken; one more than the limit when the budget ran out.
  std::uint64_t spent() const noexcept { return spent_; }

 private:
  std::uint64_t limit_;
  std::uint64_t spent_ = 0;
};

// A random-access iterator over code points that spends a step of its budget on
// every operation. Default-constructed and copied iterators without a budget
// (the matcher keeps some as placeholders) spend nothing.
class CountingIterator {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = UChar32;
  using difference_type = std::ptrdiff_t;
  using pointer = const UChar32*;
  using reference = const UChar32&;

  CountingIterator() noexcept = default;
  CountingIterator(const UChar32* at, StepBudget* budget) noexcept : at_(at), budget_(budget) {}

  reference operator*() const {
    spend();
    return *at_;
  }
  pointer operator->() const {
    spend();
    return at_;
  }
  reference operator[](difference_type n) const {
    spend();
    return at_[n];
  }

  CountingIterator& operator++() {
    spend();
    ++at_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  CountingIterator& operator--() {
    spend();
    --at_;
    return *this;
  }
  CountingIterator operator--(int) {
    CountingIterator before = *this;
    --*this;
    return before;
  }
  CountingIterator& operator+=(difference_type n) {
    spend();
    at_ += n;
    return *this;
  }
  CountingIterator& operator-=(difference_type n) {
    spend();
    at_ -= n;
    return *this;
  }
  friend CountingIterator operator+(CountingIterator it, difference_type n) { return it += n; }
  friend CountingIterator operator+(difference_type n, CountingIterator it) { return it += n; }
  friend CountingIterator operator-(CountingIterator it, difference_type n) { return it -= n; }
  friend difference_type operator-(const CountingIterator& a, const CountingIterator& b) {
    a.spend(b);
    return a.at_ - b.at_;
  }

  friend bool operator==(const CountingIterator& a, const CountingIterator& b) {
    a.spend(b);
    return a.at_ == b.at_;
  }
  friend bool operator!=(const CountingIterator& a, const CountingIterator& b) { return !(a == b); }
  friend bool operator<(const CountingIterator& a, const CountingIterator& b) {
    a.spend(b);
    return a.at_ < b.at_;
  }
  friend bool operator>(const CountingIterator& a, const CountingIterator& b) { return b < a; }
  friend bool operator<=(const CountingIterator& a, const CountingIterator& b) { return !(b < a); }
  friend bool operator>=(const CountingIterator& a, const CountingIterator& b) { return !(a < b); }

 private:
  void spend() const {
    if (budget_ != nullptr) budget_->spend();
  }
  void spend(const CountingIterator& other) const {
    if (budget_ != nullptr)
      budget_->spend();
    else if (other.budget_ != nullptr)
      other.budget_->spend();
  }

  const UChar32* at_ = nullptr;
  StepBudget* budget_ = nullptr;
};

}  // namespace cacheudf
