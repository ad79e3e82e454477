#pragma once
// StreamConvertor: the text of one stream re-encoded into another stream in another code
// page, through the multi-language service. String values are stored as UTF-8; the four
// shortcuts convert them from and into UTF-16 and the ANSI code page. One convertor
// serves the process (instance).
//
// A conversion reads the source from its position to its end and writes at the target's
// position. Characters the target code page lacks become "?". A conversion from UTF-16
// that fails because of unpaired surrogates is tried once more on a copy of the source
// in which every unpaired surrogate is U+FFFD. Between two code pages of which neither is
// UTF-16 the text goes through UTF-16 in a temporary stream.
//
// Every failure raises HResultException; a failing conversion at
// "StreamConvertor::streamToStream". Each conversion starts from a context of its own,
// so conversions on several threads share nothing but the service object, which keeps
// no state. The streams handed in must not be used by another thread meanwhile.

#include <memory>

#include "platform/com/ComPtr.h"
#include "platform/com/Stream.h"
#include "platform/mlang/MultiLanguage.h"

class StreamConvertor {
 public:
  // The process-wide convertor, made on first use (in a thread with a COM apartment). A
  // failure to make it raises (E_OUTOFMEMORY at "StreamConvertor::instance", or the
  // constructor's failure) and leaves nothing behind, so the next call tries again.
  static std::shared_ptr<StreamConvertor> instance();

  // Makes the multi-language service object; its failure raises at
  // "StreamConvertor::StreamConvertor".
  StreamConvertor();
  StreamConvertor(const StreamConvertor&) = delete;
  StreamConvertor& operator=(const StreamConvertor&) = delete;

  // Null streams raise E_INVALIDARG before anything is converted.
  void streamToStream(UINT sourceCodePage, UINT targetCodePage, IStream* source, IStream* target);

  void utf8ToUnicode(IStream* source, IStream* target);
  void utf8ToAnsi(IStream* source, IStream* target);
  void unicodeToUtf8(IStream* source, IStream* target);
  void ansiToUtf8(IStream* source, IStream* target);

  // Replaces every unpaired UTF-16 surrogate from the stream's position to its end with
  // U+FFFD, in place; the position ends at the end. A trailing odd byte is left as it
  // is. A null stream or a failing read raises at "StreamConvertor::fixSurrogates".
  static void fixSurrogates(IStream* stream);

 private:
  // One call of the service, with a context of its own.
  HRESULT convert(UINT sourceCodePage, UINT targetCodePage, IStream* source, IStream* target);

  ComPtr<IMultiLanguage2> multiLanguage_;
};

// Writes U+FFFD (FD FF) at `offset` from the current position and puts the position back;
// offset 0 does nothing.
void writeReplacementChar(LONG offset, IStream* stream);
