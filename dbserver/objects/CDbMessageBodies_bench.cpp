// Saving one message through the MAPI objects with a plain body, with an HTML body and
// with an RTF-only body; the two last convert their bodies through the real RTF
// conversion server (registered per user and started by activation, as in the
// backend), with every log line on as the main job has it (the server writes its own
// log file). The server's share of a save is the difference of the medians against the
// plain save, measured in the same run.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "bodies/RtfClient.h"
#include "comsupport/RtfWrapperProxy.h"
#include "config/Registry/RegistrySchema.h"
#include "config/testing/RegistrySeed.h"
#include "dbserver/objects/IDbFolder.h"
#include "dbserver/props/BodyConversionAdapter.h"
#include "dbserver/props/MessageCommonPropsObject.h"
#include "dbserver/props/RecipientHolder.h"
#include "dbserver/server/testing/ServedStore.h"
#include "mapiloader/MailClientRegistration.h"
#include "platform/mapi/CompressedRtf.h"
#include "platform/testing/BenchSize.h"
#include "platform/testing/ChildProcess.h"
#include "platform/text/Utf.h"

namespace {

using namespace vesk::testing;

constexpr ULONG kBody = 0x1000001F;
constexpr ULONG kHtml = 0x10130102;
constexpr ULONG kRtfCompressed = 0x10090102;
constexpr ULONG kInternetCpid = 0x3FDE0003;

const std::string kHtmlText =
    "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\"></head><body><p>The tramways "
    "tender is open: <b>bids</b> until Friday.</p><ul><li>one</li><li>two</li></ul></body></html>";
const std::string kRtfText =
    "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0 Arial;}}\\f0 Minutes of the review meeting: the tramways tender.\\par}";

// A profile with a store and a folder, its messages converting their bodies through the
// RTF conversion server.
struct BodyStore {
  BodyStore() {
    served.createFolder(folderId, "Bench");
    folder = served.openFolder(folderId);
  }
  ~BodyStore() {
    folder.reset();
    installMessageSeams({}, {});
  }

  // Every log line on, the conversion server and the mail client registered, the message
  // objects' seams on the real recipient rows and body conversion.
  static void prepare() {
    for (const wchar_t* mask : {L"LogWarning", L"LogDebug"})
      benchCheck(HRESULT_FROM_WIN32(seed::value(HKEY_CURRENT_USER, RegistrySchema::instance().getProductKey(), mask,
                                                REG_DWORD, seed::dword(~0u))),
                 "log settings");
    registerRtfWrapperMarshaling();
    if (runChild({VESK_RTF_WRAPPER, "-RegServerPerUser"}) != 0) throw std::runtime_error("RTF server registration");
    benchCheck(mapiLoader::registerSubstituteMailClient(utf::utf8ToWide(VESK_MAPI_SUBSTITUTE)),
               "mail client registration");
    installMessageSeams(std::make_shared<RecipientHolderRows>(),
                        std::make_shared<BodyConversionAdapter>(std::make_shared<RtfClient>()));
  }

  ServedStore served{"bodies", prepare};
  Guid folderId = Guid::create();
  ComPtr<IDbFolder> folder;
};

BodyStore& bodyStore() {
  static BodyStore instance;
  return instance;
}

enum class Body { Plain, Html, RtfOnly };

// One new message with a subject and the body, saved.
void saveMessages(benchmark::State& state, Body body) {
  BodyStore& s = bodyStore();
  std::u16string subject = u"Tender for the tramways";
  std::u16string plain = u"The tramways tender is open: bids until Friday.";
  std::string html = kHtmlText;
  const std::vector<std::uint8_t> packed =
      compressedRtf::compress({reinterpret_cast<const std::uint8_t*>(kRtfText.data()), kRtfText.size()});
  std::string rtf(packed.begin(), packed.end());
  std::vector<SPropValue> values(1);
  values[0].ulPropTag = 0x0037001F;
  values[0].Value.lpszW = reinterpret_cast<LPWSTR>(subject.data());
  SPropValue value{};
  switch (body) {
    case Body::Plain:
      value.ulPropTag = kBody;
      value.Value.lpszW = reinterpret_cast<LPWSTR>(plain.data());
      values.push_back(value);
      break;
    case Body::Html:
      value.ulPropTag = kInternetCpid;
      value.Value.l = 65001;
      values.push_back(value);
      value.ulPropTag = kHtml;
      value.Value.bin.cb = static_cast<ULONG>(html.size());
      value.Value.bin.lpb = reinterpret_cast<LPBYTE>(html.data());
      values.push_back(value);
      break;
    case Body::RtfOnly:
      value.ulPropTag = kRtfCompressed;
      value.Value.bin.cb = static_cast<ULONG>(rtf.size());
      value.Value.bin.lpb = reinterpret_cast<LPBYTE>(rtf.data());
      values.push_back(value);
      break;
  }
  _SPropValueArray array{static_cast<ULONG>(values.size()), values.data()};
  for (auto _ : state) {
    if (!ServedStore::saveMessage(*s.folder, array)) {
      state.SkipWithError("a message could not be saved");
      return;
    }
  }
}

double smallest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double largest(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

void registerSaves() {
  const std::pair<const char*, Body> kinds[] = {{"BM_SaveWithPlainBody", Body::Plain},
                                                {"BM_SaveWithHtmlBody", Body::Html},
                                                {"BM_SaveWithRtfOnlyBody", Body::RtfOnly}};
  for (const auto& [name, body] : kinds) {
    benchmark::RegisterBenchmark(name, [body = body](benchmark::State& state) { saveMessages(state, body); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1)
        ->Repetitions(benchSize(25, 2))
        ->ComputeStatistics("min", smallest)
        ->ComputeStatistics("max", largest);
  }
}

const bool registered = (registerSaves(), true);

}  // namespace
