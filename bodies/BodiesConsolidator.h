#pragma once
// BodiesConsolidator: keeps a message's three bodies (plain text, HTML, compressed RTF)
// consistent after a save that wrote or deleted some of them. From what changed it
// derives which body is the source, which bodies are made again from it and which are
// deleted, and it makes them from the input streams into the output streams. It reads
// and writes no property itself: the caller fills the slots, calls process, then stores
// the outputs and deletes the bodies of the delete mask. One object serves one save.
//
// Masks use the written bit of each kind: 0x01 plain, 0x04 HTML, 0x10 RTF.

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>

#include "bodies/IRtfClient.h"
#include "common/ILogger.h"
#include "platform/com/ComPtr.h"
#include "platform/com/Stream.h"
#include "platform/wintypes.h"

// The state of one body kind in a save.
enum BodyState : std::uint32_t { bodyUntouched = 0, bodyWritten = 1, bodyDeleted = 2 };

inline constexpr std::uint32_t kPlainBody = 0x01;
inline constexpr std::uint32_t kHtmlBody = 0x04;
inline constexpr std::uint32_t kRtfBody = 0x10;

class BodiesConsolidator {
 public:
  // `rtfClient` carries out the RTF conversions; it outlives the object.
  explicit BodiesConsolidator(IRtfClient& rtfClient);

  // The changed mask of the four tracked kinds: two bits each, the low one for written,
  // the high one for deleted (plain 0x01/0x02, HTML 0x04/0x08, RTF 0x10/0x20, the
  // fourth kind 0x40/0x80). Any other state sets no bit.
  static std::uint32_t makeChangedTypes(std::uint32_t plain, std::uint32_t html, std::uint32_t rtf,
                                        std::uint32_t fourth);

  // Stores the mask and derives the three masks below; a mask above 255 raises
  // E_INVALIDARG and changes nothing.
  void setChangedTypes(std::uint32_t mask);
  std::uint32_t getSourceTypes() const { return source_; }
  std::uint32_t getDestinationTypes() const { return destination_; }
  std::uint32_t getDeleteTypes() const { return delete_; }

  void setCodePage(UINT codePage) { codePage_ = codePage; }
  void setCodePageVerified(bool verified) { codePageVerified_ = verified; }
  void appendSubject(const std::wstring& text) { subject_ += text; }

  // Each slot keeps its own reference; setting the stream a slot holds changes nothing.
  void setPlainIn(IStream* stream) { setSlot(plainIn_, stream); }
  void setHtmlIn(IStream* stream) { setSlot(htmlIn_, stream); }
  void setRtfIn(IStream* stream) { setSlot(rtfIn_, stream); }
  void setPlainOut(IStream* stream) { setSlot(plainOut_, stream); }
  void setHtmlOut(IStream* stream) { setSlot(htmlOut_, stream); }
  void setRtfOut(IStream* stream) { setSlot(rtfOut_, stream); }
  ComPtr<IStream> getHtmlIn() const { return htmlIn_; }
  ComPtr<IStream> getRtfIn() const { return rtfIn_; }
  ComPtr<IStream> getPlainOut() const { return plainOut_; }
  ComPtr<IStream> getHtmlOut() const { return htmlOut_; }
  ComPtr<IStream> getRtfOut() const { return rtfOut_; }

  // Makes the destination bodies: plain text from the HTML (or from the decompressed
  // RTF), compressed RTF from the HTML. A slot a step needs but lacks raises
  // E_INVALIDARG, after the earlier steps wrote their outputs; conversion failures pass
  // up unchanged.
  void process(boost::shared_ptr<ILogger> logger);

 private:
  // The new stream gets its reference before the old one is released.
  static void setSlot(ComPtr<IStream>& slot, IStream* stream) {
    if (slot.get() != stream) slot = ComPtr<IStream>(stream);
  }

  IRtfClient& rtfClient_;
  ComPtr<IStream> plainIn_;
  ComPtr<IStream> htmlIn_;
  ComPtr<IStream> rtfIn_;
  ComPtr<IStream> plainOut_;
  ComPtr<IStream> htmlOut_;
  ComPtr<IStream> rtfOut_;
  std::uint32_t changed_ = 0;
  std::uint32_t source_ = 0;
  std::uint32_t destination_ = 0;
  std::uint32_t delete_ = 0;
  UINT codePage_ = 0;
  bool codePageVerified_ = false;
  std::wstring subject_;
};
