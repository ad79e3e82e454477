#pragma once
// FtsMatchState: whether the full-text index may answer a restriction at all. It starts
// clear; the match builder sets it once it meets a condition that the index cannot
// answer soundly, and nothing clears it again.

class FtsMatchState {
 public:
  FtsMatchState() noexcept = default;

  bool isIndexUnusable() const noexcept { return indexUnusable_; }
  void setIndexUnusable() noexcept { indexUnusable_ = true; }

 private:
  bool indexUnusable_ = false;
};
