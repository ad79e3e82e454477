/*
 * Builds the warning and does the recovery for a reading that stopped early, both with the
 * caller's code page even when a meta tag switched the writer to another.
 */
#include "bodies/HtmlToPlainFailure.h"

#include <boost/format.hpp>

#include "comsupport/HResultOf.h"
#include "comsupport/StrUtils.h"
#include "comsupport/StreamUtils.h"

namespace htmlToPlain {
namespace {

std::wstring excerptText(const std::string& bytes, UINT codePage) {
  std::wstring text = strUtils::toWide(bytes.data(), codePage, bytes.size());
  // Empty text from a non-empty excerpt counts as a failed decode; an empty excerpt stays empty.
  if (!text.empty() || bytes.empty()) return text;
  text = L"unknown codepage -> hex:";
  // Without the unsigned char step a signed char would sign-extend: byte 0xE9 would print as
  // FFFFFFE9, not E9.
  for (const char byte : bytes)
    text += (boost::wformat(L"%02X") % static_cast<unsigned>(static_cast<unsigned char>(byte))).str();
  return text;
}

}  // namespace

std::wstring failureText(const std::wstring& subject, const std::string& before, const std::string& after,
                         UINT codePage) {
  return L"HtmlToPlain conversion fails\nEmailSubject:" + subject + L"\nHtmlBefore:" + excerptText(before, codePage) +
         L"\nHtmlAfter:" + excerptText(after, codePage);
}

void fallBack(IStream* html, IStream* plain, std::uint64_t htmlPosition, std::uint64_t plainPosition, UINT codePage) {
  // The conversion has read this stream to its end, so decoding from there would yield nothing.
  streamUtils::seek(html, static_cast<std::int64_t>(htmlPosition), STREAM_SEEK_SET);
  streamUtils::seek(plain, static_cast<std::int64_t>(plainPosition), STREAM_SEEK_SET);
  ULARGE_INTEGER size{};
  size.QuadPart = plainPosition;
  checkHResult(plain->SetSize(size), VESK_HERE("htmlToPlain::convert"));
  streamUtils::multibyteToUnicode(html, plain, codePage);
}

}  // namespace htmlToPlain
