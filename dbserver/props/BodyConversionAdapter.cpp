/*
 * Puts the bodies library behind the body conversion interface of the message property objects.
 * The adapter holds a share of one RTF client and gives a further share to each consolidation it
 * makes, so a consolidation can outlive its adapter. A consolidation takes the changed types,
 * streams and code page and passes each call straight on to its own consolidator, whose process()
 * does the work. The direct HTML conversion bypasses the consolidator and goes to the client at
 * once.
 */
#include "dbserver/props/BodyConversionAdapter.h"

#include <utility>

#include "bodies/BodiesConsolidator.h"
#include "common/ErrorLocation.h"
#include "platform/hresults.h"

namespace {

// One consolidation; it keeps the client alive for as long as it may convert.
class Consolidation : public IBodiesConsolidation {
 public:
  // The consolidator is built from the member, since the parameter is already empty after the
  // move.
  explicit Consolidation(std::shared_ptr<IRtfClient> rtfClient)
      : rtfClient_(std::move(rtfClient)), consolidator_(*rtfClient_) {}

  void setChangedTypes(std::uint32_t mask) override { consolidator_.setChangedTypes(mask); }
  std::uint32_t getSourceTypes() const override { return consolidator_.getSourceTypes(); }
  std::uint32_t getDestinationTypes() const override { return consolidator_.getDestinationTypes(); }
  std::uint32_t getDeleteTypes() const override { return consolidator_.getDeleteTypes(); }
  void setPlainIn(IStream* stream) override { consolidator_.setPlainIn(stream); }
  void setHtmlIn(IStream* stream) override { consolidator_.setHtmlIn(stream); }
  void setRtfIn(IStream* stream) override { consolidator_.setRtfIn(stream); }
  void setPlainOut(IStream* stream) override { consolidator_.setPlainOut(stream); }
  void setHtmlOut(IStream* stream) override { consolidator_.setHtmlOut(stream); }
  void setRtfOut(IStream* stream) override { consolidator_.setRtfOut(stream); }
  void setCodePage(UINT codePage) override { consolidator_.setCodePage(codePage); }
  void setCodePageVerified(bool verified) override { consolidator_.setCodePageVerified(verified); }
  void appendSubject(const std::wstring& subject) override { consolidator_.appendSubject(subject); }
  void process(const boost::shared_ptr<ILogger>& logger) override { consolidator_.process(logger); }

 private:
  // Must stay declared before consolidator_: members are built in this order and destroyed in
  // reverse, so the client exists for as long as the consolidator refers to it.
  std::shared_ptr<IRtfClient> rtfClient_;
  BodiesConsolidator consolidator_;
};

}  // namespace

BodyConversionAdapter::BodyConversionAdapter(std::shared_ptr<IRtfClient> rtfClient) : rtfClient_(std::move(rtfClient)) {
  // Refused here, so that makeConsolidation() and htmlToCompressedRtf() can use the client without
  // checking it.
  if (!rtfClient_) VESK_HERE("BodyConversionAdapter::BodyConversionAdapter").raise(E_INVALIDARG);
}

std::unique_ptr<IBodiesConsolidation> BodyConversionAdapter::makeConsolidation() {
  return std::make_unique<Consolidation>(rtfClient_);
}

void BodyConversionAdapter::htmlToCompressedRtf(IStream* html, IStream* out, UINT codePage, bool /*flag*/,
                                                const boost::shared_ptr<ILogger>& logger) {
  if (html == nullptr || out == nullptr) VESK_HERE("BodyConversionAdapter::htmlToCompressedRtf").raise(E_INVALIDARG);
  rtfClient_->htmlToCompressedRtf(html, out, codePage, logger);
}
