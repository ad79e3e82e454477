#pragma once
// An IRtfClient for tests: it records each call and writes a recognisable result (the
// input framed by the conversion's name), and raises on request as the real client
// does once its retries are spent.

#include <string>
#include <vector>

#include "bodies/IRtfClient.h"
#include "bodies/testing/BodyTesting.h"
#include "common/ErrorLocation.h"

namespace bodiesTest {

class RecordingRtfClient : public IRtfClient {
 public:
  struct Call {
    std::string name;
    UINT codePage;
    ULONG flags;
    IStream* in;
    IStream* out;
  };

  void htmlToCompressedRtf(IStream* html, IStream* compressedRtf, UINT codePage, boost::shared_ptr<ILogger>) override {
    calls.push_back({"htmlToCompressedRtf", codePage, 0, html, compressedRtf});
    failIfAsked("htmlToCompressedRtf", L"Compression of rtf body failed");
    streamUtils::writeString(compressedRtf, "compressed(" + bytesOf(html) + ")");
  }

  ULONG wrapCompressedRtf(UINT codePage, ULONG flags, IStream* compressedRtf, IStream* rtfText,
                          boost::shared_ptr<ILogger>) override {
    calls.push_back({"wrapCompressedRtf", codePage, flags, compressedRtf, rtfText});
    failIfAsked("wrapCompressedRtf", L"Conversion of rtf to native body failed");
    streamUtils::writeString(rtfText, "rtf(" + bytesOf(compressedRtf) + ")");
    streamUtils::rewind(rtfText);
    return 0;
  }

  void rtfToUnicode(IStream* rtf, IStream* plain, boost::shared_ptr<ILogger>) override {
    calls.push_back({"rtfToUnicode", 0, 0, rtf, plain});
    failIfAsked("rtfToUnicode", L"Conversion of rtf to native body failed");
    std::string text;
    char piece[256];
    for (ULONG done = 0; SUCCEEDED(rtf->Read(piece, sizeof piece, &done)) && done != 0;) text.append(piece, done);
    streamUtils::writeString(plain, std::u16string(u"text(") + std::u16string(text.begin(), text.end()) + u")");
  }

  std::vector<std::string> names() const {
    std::vector<std::string> result;
    for (const Call& call : calls) result.push_back(call.name);
    return result;
  }

  std::vector<Call> calls;
  // The call of this name raises E_FAIL.
  std::string failing;

 private:
  void failIfAsked(const std::string& name, const wchar_t* text) {
    if (failing == name) VESK_HERE("RecordingRtfClient::failIfAsked").raise(E_FAIL, text);
  }
};

}  // namespace bodiesTest
