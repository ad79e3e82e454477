#pragma once
// Body conversion as the message property objects use it: the consolidation of the
// plain text, HTML and compressed RTF bodies of a message after a client wrote one of
// them, and the HTML-to-compressed-RTF conversion. The bodies library supplies the
// implementation over its RTF conversion server; the property objects read and write
// the body properties themselves and hand over only streams.

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "common/ILogger.h"
#include "platform/com/Stream.h"
#include "platform/wintypes.h"

// One consolidation: the changed kinds in, the source, destination and delete masks out
// (two bits per kind, written and deleted: plain 0x1/0x2, HTML 0x4/0x8, RTF 0x10/0x20),
// the source bodies into the output streams of the destination kinds.
class IBodiesConsolidation {
 public:
  virtual ~IBodiesConsolidation() = default;
  // E_INVALIDARG for a mask above 255.
  virtual void setChangedTypes(std::uint32_t mask) = 0;
  virtual std::uint32_t getSourceTypes() const = 0;
  virtual std::uint32_t getDestinationTypes() const = 0;
  virtual std::uint32_t getDeleteTypes() const = 0;
  virtual void setPlainIn(IStream* stream) = 0;
  virtual void setHtmlIn(IStream* stream) = 0;
  virtual void setRtfIn(IStream* stream) = 0;
  virtual void setPlainOut(IStream* stream) = 0;
  virtual void setHtmlOut(IStream* stream) = 0;
  virtual void setRtfOut(IStream* stream) = 0;
  // The code page of the HTML body and whether its bytes proved it.
  virtual void setCodePage(UINT codePage) = 0;
  virtual void setCodePageVerified(bool verified) = 0;
  // The message subject, for the failure messages.
  virtual void appendSubject(const std::wstring& subject) = 0;
  virtual void process(const boost::shared_ptr<ILogger>& logger) = 0;
};

class IBodyConversion {
 public:
  virtual ~IBodyConversion() = default;
  virtual std::unique_ptr<IBodiesConsolidation> makeConsolidation() = 0;
  // The HTML wrapped in RTF, compressed into the output stream; E_INVALIDARG for a null
  // input.
  virtual void htmlToCompressedRtf(IStream* html, IStream* out, UINT codePage, bool flag,
                                   const boost::shared_ptr<ILogger>& logger) = 0;
};

// The changed mask of the four tracked body states (0 unchanged, 1 written, 2 deleted):
// plain 0x1/0x2, HTML 0x4/0x8, RTF 0x10/0x20, the RTF-related state 0x40/0x80.
std::uint32_t makeChangedBodyTypes(std::uint32_t plain, std::uint32_t html, std::uint32_t rtf,
                                   std::uint32_t rtfRelated) noexcept;
