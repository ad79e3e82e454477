#include "platform/registry/Notices.h"

#include <cstdio>
#include <mutex>

#include "platform/text/Utf.h"

namespace registry {

namespace {

std::mutex& sinkMutex() {
  static std::mutex mutex;
  return mutex;
}

NoticeSink& currentSink() {
  static NoticeSink sink;
  return sink;
}

}  // namespace

void setNoticeSink(NoticeSink sink) {
  std::lock_guard guard(sinkMutex());
  currentSink() = std::move(sink);
}

void reportNotice(const std::wstring& text) {
  NoticeSink sink;
  {
    std::lock_guard guard(sinkMutex());
    sink = currentSink();
  }
  // Called unlocked: a sink that logs may read the registry, which may report again.
  if (sink) {
    sink(text);
    return;
  }
  const std::string line = utf::wideToUtf8(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace registry
