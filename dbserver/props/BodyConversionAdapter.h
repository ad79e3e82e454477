#pragma once
// The body conversion of the message property objects carried out by the bodies library:
// consolidations by `BodiesConsolidator` and the HTML-to-compressed-RTF conversion by
// `RichTextConvertor`, both through the RTF conversion server's client.

#include <memory>

#include "bodies/IRtfClient.h"
#include "dbserver/props/BodyConversion.h"

class BodyConversionAdapter : public IBodyConversion {
 public:
  // `rtfClient` carries out the RTF conversions of every consolidation made here.
  explicit BodyConversionAdapter(std::shared_ptr<IRtfClient> rtfClient);

  std::unique_ptr<IBodiesConsolidation> makeConsolidation() override;
  // The flag has no meaning for this conversion (callers pass 0) and is not used.
  void htmlToCompressedRtf(IStream* html, IStream* out, UINT codePage, bool flag,
                           const boost::shared_ptr<ILogger>& logger) override;

 private:
  std::shared_ptr<IRtfClient> rtfClient_;
};
