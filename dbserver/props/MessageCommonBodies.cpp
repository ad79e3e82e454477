// The body consolidation of MessageCommonPropsObject: the body kinds the client wrote
// are the sources, the others are made again from them or deleted. Its stores and
// deletions bypass onPropertyChanged, so that consolidating never counts as a change of
// a body.

#include "common/ErrorLocation.h"
#include "common/SafeFormat.h"
#include "comsupport/HResultOf.h"
#include "comsupport/StreamUtils.h"
#include "comsupport/VeskStreamWrapper.h"
#include "dbserver/db/DbErrorTranslation.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/props/MessageCommonPropsObject.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"
#include "platform/text/CodePages.h"
#include "platform/text/Utf.h"

namespace {

constexpr const char* kFile = "MessageCommonBodies";

constexpr ULONG kBodyW = 0x1000001F;
constexpr ULONG kHtml = 0x10130102;
constexpr ULONG kRtfCompressed = 0x10090102;
constexpr ULONG kInternetCpid = 0x3FDE0003;
constexpr ULONG kSubjectW = 0x0037001F;

// The RTF body with the properties that keep it in step with the other bodies.
constexpr ULONG kRtfGroup[] = {kRtfCompressed, 0x0E1F000B, 0x68030102, 0x10070003, 0x10060003,
                               0x1008001F,     0x10110003, 0x10100003, 0x68060003};

// Each kind has a pair of bits, the second one place higher: 0x01 and 0x02, 0x04 and 0x08, 0x10
// and 0x20. In a mask of 0x0D the plain kind is marked, but HTML is not, because its deleted bit
// 0x08 is set as well.
constexpr std::uint32_t kPlainMask = 0x01;
constexpr std::uint32_t kHtmlMask = 0x04;
constexpr std::uint32_t kRtfMask = 0x10;

// The kind's written bit set and its deleted bit clear.
bool marked(std::uint32_t mask, std::uint32_t kind) noexcept { return (mask & kind) != 0 && (mask & (kind << 1)) == 0; }

constexpr std::uint32_t kAdaptiveStream = 2;

}  // namespace

// Works in a fixed order: find the changed kinds, let the consolidation name sources, destinations
// and deletions, load the sources, convert, then store and delete. All reads and writes use the
// caller's transaction, so they are committed or undone together.
void MessageCommonPropsObject::consolidateBodies(DbTransaction& transaction) {
  constexpr const char* function = "MessageCommonPropsObject::consolidateBodies";
  // Objects of the synchronizator and objects without unsaved changes keep their bodies as they
  // are.
  if (!isClientConnection() || !isUnsaved()) return;
  const BodyStates& states = getBodyStates();
  const std::uint32_t changed =
      makeChangedBodyTypes(states[plainBody], states[htmlBody], states[rtfBody], states[rtfRelated]);
  // Without a body change every mask is empty: there is nothing to convert.
  if (changed == 0) return;
  // Asked only after a change is known, so a message whose bodies were not touched can be saved
  // without an installed conversion.
  if (getBodyConversion() == nullptr) VESK_HERE(function).raise(E_NOTIMPL, L"No body conversion is installed");
  std::unique_ptr<IBodiesConsolidation> consolidation = getBodyConversion()->makeConsolidation();
  // The changed kinds have to be set first, since the three masks read below are worked out from
  // them.
  consolidation->setChangedTypes(changed);
  logDebug(__LINE__, function, safeFormat(L"consolidateBodies : Changed body types %u", changed));
  const std::uint32_t source = consolidation->getSourceTypes();
  const std::uint32_t destination = consolidation->getDestinationTypes();
  const std::uint32_t deleted = consolidation->getDeleteTypes();
  logDebug(__LINE__, function, safeFormat(L"consolidateBodies : Source body types %u", source));
  logDebug(__LINE__, function, safeFormat(L"consolidateBodies : Destination body types %u", destination));
  logDebug(__LINE__, function, safeFormat(L"consolidateBodies : Delete body types %u", deleted));

  loadConsolidationInputs(*consolidation, source, transaction);

  // Ties a kind to its tag, its setter and its stream, so that the same loops serve all three
  // kinds. The streams are held here because they are filled by process and read again when
  // stored.
  struct Output {
    std::uint32_t kind;
    ULONG tag;
    const char* name;
    void (IBodiesConsolidation::*set)(IStream*);
    ComPtr<IStream> stream;
  };
  Output outputs[] = {{kPlainMask, kBodyW, "text", &IBodiesConsolidation::setPlainOut, {}},
                      {kHtmlMask, kHtml, "HTML", &IBodiesConsolidation::setHtmlOut, {}},
                      {kRtfMask, kRtfCompressed, "RTF", &IBodiesConsolidation::setRtfOut, {}}};
  for (Output& output : outputs) {
    // A kind that is not a destination gets no stream, and the same test in the second loop skips
    // it, so an empty stream is never stored for it.
    if (!marked(destination, output.kind)) continue;
    checkHResult(createWrappedStream(kAdaptiveStream, output.stream.put(), 0, false, false, false),
                 VESK_HERE(function));
    (consolidation.get()->*output.set)(output.stream.get());
  }

  // Inputs and outputs must all be set by now. Nothing has been stored or deleted among the bodies
  // yet, so a failed conversion leaves them unchanged.
  consolidation->process(getLogger());

  const std::string id = getObjectIdRef().id.toString();
  for (Output& output : outputs) {
    if (!marked(destination, output.kind)) continue;
    logDebug(__LINE__, function, safeFormat("consolidateBodies : Setting %s body for message %s", output.name, id));
    // Writing leaves the position behind the last byte. Without the rewind the store would start
    // reading there and miss the body.
    streamUtils::rewind(output.stream.get());
    storeSingleStreamProp(output.tag, output.stream.get(), transaction);
  }
  if (marked(deleted, kPlainMask)) {
    logDebug(__LINE__, function, safeFormat("consolidateBodies : Setting Text body for message %s", id));
    deleteSingleStoredProp(kBodyW, transaction);
  }
  if (marked(deleted, kHtmlMask)) {
    logDebug(__LINE__, function, safeFormat("consolidateBodies : Setting HTML body for message %s", id));
    deleteSingleStoredProp(kHtml, transaction);
  }
  if (marked(deleted, kRtfMask)) {
    logDebug(__LINE__, function, safeFormat("consolidateBodies : Setting RTF body for message %s", id));
    // The whole group goes with the RTF body, as its synchronization properties would otherwise
    // describe a body that no longer exists.
    for (const ULONG tag : kRtfGroup) deleteSingleStoredProp(tag, transaction);
  }
}

void MessageCommonPropsObject::loadConsolidationInputs(IBodiesConsolidation& consolidation, std::uint32_t source,
                                                       DbTransaction& transaction) {
  // Bears the caller's name, so log lines and errors from here appear under consolidateBodies.
  constexpr const char* function = "MessageCommonPropsObject::consolidateBodies";
  const auto load = [&](ULONG tag) {
    ComPtr<IStream> stream;
    bool registered = false;
    loadPropertyToStream(transaction, 0, 0, tag, 0, stream.put(), false, &registered);
    return stream;
  };
  // The temporary pointer gives up its reference at the end of the statement, so the consolidation
  // has to hold one of its own until process has run.
  if (marked(source, kPlainMask)) consolidation.setPlainIn(load(kBodyW).get());
  if (marked(source, kHtmlMask)) {
    // Kept in a variable because the stream is needed twice, as the input and for detecting its
    // code page.
    const ComPtr<IStream> html = load(kHtml);
    consolidation.setHtmlIn(html.get());
    const auto cpid = readStoredValue(kInternetCpid, transaction, function);
    // The conversion to unsigned makes one range check enough: -1 becomes 0xFFFFFFFF, fails the
    // test below 0x10000 and gives the hint 0. A missing property arrives with another tag and
    // gives 0 as well, while 65001 is passed on.
    const ULONG stored = static_cast<ULONG>(cpid->Value.l);
    const std::uint16_t hint =
        cpid->ulPropTag == kInternetCpid && stored < 0x10000 ? static_cast<std::uint16_t>(stored) : 0;
    // The stored code page is only a hint; the system's ANSI code page is given as the third
    // argument.
    const streamUtils::DetectedCodePage detected =
        streamUtils::detectTextCodePage(html.get(), hint, static_cast<std::uint16_t>(GetACP()));
    // Also true when there was no usable hint: with hint 0 and a detected 1252 the property is
    // written as 1252. Afterwards the stored code page agrees with the one used for the
    // conversion.
    if (detected.codePage != hint) {
      logDebug(__LINE__, function,
               safeFormat("consolidateBodies : HTML bytes contradict PR_INTERNET_CPID %u, using code page %u for "
                          "message %s",
                          hint, detected.codePage, getObjectIdRef().id.toString()));
      SPropValue corrected{};
      corrected.ulPropTag = kInternetCpid;
      corrected.Value.l = detected.codePage;
      storeValue(corrected, transaction, function);
    }
    consolidation.setCodePage(detected.codePage);
    consolidation.setCodePageVerified(detected.isUtf8);
    const auto subject = readStoredValue(kSubjectW, transaction, function);
    // The tag is compared first, since a missing subject comes back as an error value whose union
    // holds no text pointer.
    if (subject->ulPropTag == kSubjectW && subject->Value.lpszW != nullptr)
      consolidation.appendSubject(utf::utf16ToWide(subject->Value.lpszW));
  }
  if (marked(source, kRtfMask)) consolidation.setRtfIn(load(kRtfCompressed).get());
}

// For callers without a transaction of their own. The checks at the start of consolidateBodies
// still apply, so it may end without having written anything.
void MessageCommonPropsObject::consolidateBodiesInNewTransaction() {
  runAttempts(TransactionKind::write, "MessageCommonPropsObject::consolidateBodiesInNewTransaction",
              [&](DbTransaction& transaction) { consolidateBodies(transaction); });
}

// The boundary where exceptions become an HRESULT, so that none reaches the caller from the
// conversion or the database work.
HRESULT MessageCommonPropsObject::fixBodies() {
  try {
    consolidateBodiesInNewTransaction();
    // Reached only when the consolidation did not throw; after a failure the version state is left
    // alone.
    onVersionReset();
    return S_OK;
  } catch (const std::exception& error) {
    return DbUtilities::handleException(getLogger(), getErrorReporter(), error, kFile, __LINE__,
                                        "MessageCommonPropsObject::fixBodies");
  }
}
