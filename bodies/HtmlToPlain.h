#pragma once
// htmlToPlain::convert: the plain text body (UTF-16) of an HTML body (bytes in a code
// page). The markup is read, not rendered: text is copied, character references are
// decoded, comments, declarations, scripts, styles and the title are dropped, and block,
// list and table tags become line breaks, bullets or blanks; trailing blanks are cut.
// A meta tag's charset changes the code page of the text after it unless the caller's
// code page is verified.

#include <boost/shared_ptr.hpp>
#include <string>

#include "common/ILogger.h"
#include "platform/com/Stream.h"
#include "platform/wintypes.h"

namespace htmlToPlain {

// Reads `html` from its position to its end and writes the text at `plain`'s position.
// True when the whole input was read as HTML; false when the reader stopped early and
// the HTML was written decoded as text, markup included, in place of what it had
// written. A missing stream raises E_INVALIDARG; failures of the streams pass up
// unchanged (no fallback is tried then). An empty logger means no log.
bool convert(IStream* html, IStream* plain, UINT codePage, const std::wstring& subject,
             boost::shared_ptr<ILogger> logger, bool codePageVerified);

}  // namespace htmlToPlain
