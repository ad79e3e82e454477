#pragma once
// What the store provider stand-in hears of a search folder: a subscription at the
// connection's notification engine to the folder's search-complete notifications
// (fnevSearchComplete), held while the watch lives.

#include <memory>

#include "dbserver/db/IDbNotificationEngine.h"
#include "platform/com/ComPtr.h"

class SearchCompleteWatch {
 public:
  // Subscribes to the folder's notifications; the engine's failure when it cannot.
  static HRESULT start(IDbNotificationEngine& engine, const GUID& folderId, std::unique_ptr<SearchCompleteWatch>& out);
  ~SearchCompleteWatch();
  SearchCompleteWatch(const SearchCompleteWatch&) = delete;
  SearchCompleteWatch& operator=(const SearchCompleteWatch&) = delete;

  // Whether a search-complete notification came since the watch started.
  bool complete() const noexcept;

 private:
  class Sink;
  SearchCompleteWatch(ComPtr<IDbNotificationEngine> engine, ComPtr<Sink> sink, unsigned long long cookie);

  ComPtr<IDbNotificationEngine> engine_;
  ComPtr<Sink> sink_;
  unsigned long long cookie_;
};
