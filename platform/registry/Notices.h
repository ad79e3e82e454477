#pragma once
// What the registry must tell the user of although no call fails, such as a damaged
// journal that was set aside. Notices go to standard error unless the program routes
// them elsewhere (into its log); a routed notice is not written to standard error.

#include <functional>
#include <string>

namespace registry {

using NoticeSink = std::function<void(const std::wstring& text)>;

// Routes the notices to the sink; an empty sink routes them to standard error again.
void setNoticeSink(NoticeSink sink);

// Hands one notice (one line, without its end) to the sink.
void reportNotice(const std::wstring& text);

}  // namespace registry
