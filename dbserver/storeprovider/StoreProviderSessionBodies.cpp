// The body commands of the store provider stand-in's sessions: a message's HTML body or
// compressed RTF set as the store provider hands them, and each form of the body read
// back through the property's stream.

#include <boost/algorithm/string/split.hpp>
#include <boost/format.hpp>

#include "common/HResultNames.h"
#include "comsupport/MapiAlloc.h"
#include "comsupport/MapiHolders.h"
#include "dbserver/storeprovider/StoreProviderPropText.h"
#include "dbserver/storeprovider/StoreProviderSession.h"
#include "platform/com/Stream.h"
#include "platform/hresults.h"
#include "platform/mapi/CompressedRtf.h"
#include "platform/text/Utf.h"

namespace {

// Writes a message's HTML or RTF body as properties and reads each body form back through the
// property's stream. Setting gathers the values in one builder, hands them to the current message
// in a single call, and records the change only once that call has succeeded. Reading opens the
// stream, takes all its bytes, then converts them according to the form asked for. Both paths use
// the session's current message without checking it, so one must be held before either runs.
constexpr ULONG kBody = 0x1000001F;
constexpr ULONG kHtml = 0x10130102;
constexpr ULONG kRtfCompressed = 0x10090102;
constexpr ULONG kInternetCpid = 0x3FDE0003;
constexpr LONG kUtf8CodePage = 65001;

// The text's lines after "| " (a "\r\n" ends a line as "\n" does).
void printLines(const std::string& text, std::vector<std::string>& out) {
  if (text.empty()) return;
  std::vector<std::string> lines;
  boost::algorithm::split(lines, text, [](char c) { return c == '\n'; });
  // A final "\n" leaves an empty piece after the split, which is dropped so it prints no extra
  // line: "a\r\n\r\nb\n" gives "| a", "| " and "| b".
  if (lines.back().empty()) lines.pop_back();
  for (std::string& line : lines) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back("| " + line);
  }
}

HRESULT setValues(IDbMapiProps& object, PropValueBuilder& values, std::vector<std::string>& out) {
  SPropProblemArray* problems = nullptr;
  const HRESULT hr = object.setProps(values.array(), &problems);
  // Takes ownership before the result is looked at, so the problem array is freed on every return
  // path.
  const MapiBufferHolder<SPropProblemArray> heldProblems(MapiAlloc::taskMemoryFunctions().freeBuffer, problems);
  if (FAILED(hr)) return hr;
  // setProps can succeed as a whole and still refuse single properties. The first problem's code
  // then becomes the result, so the caller's success check sees the refusal.
  if (problems != nullptr && problems->cProblem > 0) {
    out.push_back("refused: " + propText::tagName(problems->aProblem[0].ulPropTag) + " " +
                  hresultToString(problems->aProblem[0].scode));
    return problems->aProblem[0].scode;
  }
  return hr;
}

}  // namespace

HRESULT StoreProviderSession::runBodyCommand(const Command& command, Lines& out) {
  const Words& words = command.words;
  const std::string& name = words[0];
  if (name == "readbody") {
    if (words.size() != 2) {
      out.push_back("usage: readbody plain|html|rtf|rtfsize");
      return E_INVALIDARG;
    }
    return readBody(words[1], out);
  }
  // The text: the raw value, or the rest of the line after the command.
  const std::string text = value_ != nullptr ? *value_ : command.argument();
  if (text.empty()) {
    out.push_back("usage: " + name + " TEXT");
    return E_INVALIDARG;
  }
  PropValueBuilder values;
  if (name == "sethtml") {
    values.addBytes(kHtml, text);
    // The HTML goes in as bytes with no encoding of their own, so the UTF-8 code page is set in
    // the same call to tell readers how to decode them.
    values.addLong(kInternetCpid, kUtf8CodePage);
  } else {
    const std::vector<std::uint8_t> compressed =
        compressedRtf::compress({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    values.addBytes(kRtfCompressed, std::string(compressed.begin(), compressed.end()));
  }
  const HRESULT hr = setValues(*message_, values, out);
  if (SUCCEEDED(hr)) {
    noteChange(propText::tagName(name == "sethtml" ? kHtml : kRtfCompressed));
    // Counts the text as given; for RTF that is the size before compression, so it can differ from
    // what "readbody rtfsize" reports.
    out.push_back((boost::format("set %s %u bytes") % (name == "sethtml" ? "html" : "rtf") % text.size()).str());
  }
  return hr;
}

HRESULT StoreProviderSession::readBody(const std::string& form, std::vector<std::string>& out) {
  // Any unknown word also lands on the RTF tag here, but the check below refuses it before the tag
  // is used.
  const ULONG tag = form == "plain" ? kBody : form == "html" ? kHtml : kRtfCompressed;
  if (form != "plain" && form != "html" && form != "rtf" && form != "rtfsize") {
    out.push_back("usage: readbody plain|html|rtf|rtfsize");
    return E_INVALIDARG;
  }
  ComPtr<IUnknown> opened;
  HRESULT hr = message_->openProperty(tag, IID_IStream, 0, 0, 0, opened.put());
  if (FAILED(hr)) {
    out.push_back("no " + propText::tagName(tag));
    return hr;
  }
  ComPtr<IStream> stream;
  hr = opened.queryInterface(IID_IStream, stream.putVoid());
  if (FAILED(hr)) return hr;
  std::string bytes;
  hr = propText::readStream(*stream, bytes);
  if (FAILED(hr)) return hr;
  // Answers before decompression, so this is the stored, compressed size.
  if (form == "rtfsize") {
    out.push_back((boost::format("body rtfsize %u") % bytes.size()).str());
    return S_OK;
  }
  std::string text;
  if (form == "plain") {
    text = propText::utf16BytesToUtf8(bytes);
  } else if (form == "html") {
    text = std::move(bytes);
  } else {
    std::vector<std::uint8_t> rtf;
    hr = compressedRtf::decompress({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, rtf);
    if (FAILED(hr)) {
      out.push_back("the compressed RTF does not decompress");
      return hr;
    }
    text.assign(rtf.begin(), rtf.end());
  }
  // The count is of the converted text: a plain body "abc" is 6 bytes of UTF-16 in the stream but
  // is reported as 3. It must be formatted before the text is moved away below.
  out.push_back((boost::format("body %s %u bytes") % form % text.size()).str());
  if (rawAnswer_) {
    data_ = std::move(text);
  } else {
    printLines(text, out);
  }
  return S_OK;
}
