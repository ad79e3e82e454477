// Saving one message through the MAPI objects with a plain body, with an HTML body and
// with an RTF-only body; the two last convert their bodies through the real RTF
// conversion server (registered per user and started by activation, as in the
// backend), with every log line on as the main job has it (the server writes its own
// log file). The server's share of a save is the difference of the medians against the
// plain save, measured in the same run.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/make_shared.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "bodies/RtfClient.h"
#include "common/ServerConfiguration.h"
#include "comsupport/RtfWrapperProxy.h"
#include "config/Registry/RegistrySchema.h"
#include "config/testing/RegistrySeed.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/db/FTSIndexingService.h"
#include "dbserver/db/testing/GroupTesting.h"
#include "dbserver/db/testing/RecordingIndexingService.h"
#include "dbserver/objects/IDbFolder.h"
#include "dbserver/objects/IDbMessage.h"
#include "dbserver/objects/IDbMsgStore.h"
#include "dbserver/objects/ObjectMakers.h"
#include "dbserver/props/BodyConversionAdapter.h"
#include "dbserver/props/MessageCommonPropsObject.h"
#include "dbserver/props/RecipientHolder.h"
#include "dbserver/server/AppServerGroupFactory.h"
#include "dbserver/server/CAppConnection.h"
#include "dbserver/server/CAppServer.h"
#include "dbserver/server/GlobalObject.h"
#include "mapiloader/MailClientRegistration.h"
#include "platform/com/Apartment.h"
#include "platform/mapi/CompressedRtf.h"
#include "platform/testing/ChildProcess.h"
#include "platform/testing/TestDirs.h"
#include "platform/text/Utf.h"
#include "sqlclient/testing/EngineForTests.h"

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
    enterTestDir("bench", "bodies");
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    useEngineRoot();
    // The connection opens its folders and messages through the makers, as the backend does.
    ObjectMakers::installAll();
    for (const wchar_t* mask : {L"LogWarning", L"LogDebug"})
      check(HRESULT_FROM_WIN32(seed::value(HKEY_CURRENT_USER, RegistrySchema::instance().getProductKey(), mask,
                                           REG_DWORD, seed::dword(~0u))),
            "log settings");
    registerRtfWrapperMarshaling();
    if (runChild({VESK_RTF_WRAPPER, "-RegServerPerUser"}) != 0) throw std::runtime_error("RTF server registration");
    check(mapiLoader::registerSubstituteMailClient(utf::utf8ToWide(VESK_MAPI_SUBSTITUTE)), "mail client registration");
    installMessageSeams(std::make_shared<RecipientHolderRows>(),
                        std::make_shared<BodyConversionAdapter>(std::make_shared<RtfClient>()));
    previousCreator = FTSIndexingService::installCreator([this](const auto&) { return indexing; });
    GlobalObject::publish(&global);
    global.setConnectionGroupFactory(boost::make_shared<AppServerGroupFactory>());
    ComPtr<IClassFactory> classObject;
    CAppServer::createClassObject(classObject);
    classObject->CreateInstance(nullptr, IID_IAppServer, server.putVoid());
    ServerConfigurationGuard configuration = makeConfiguration();
    check(server->create(configuration.record(), connectionSoft, CAppConnection::kCreateCommonDatabase, soft.put()),
          "create");
    check(server->connect(configuration.record(), connectionHard, 0, hard.put()), "connect");
    GUID store = storeId;
    GUID root = rootId;
    ComPtr<IDbMsgStore> storeObject;
    check(hard->createStore(&store, &root, _StoreTypes{}, L"owner@example.com", 0, storeObject.put()), "createStore");
    group = global.findConnectionGroup(L"Home", 1);
    {
      DbTransaction transaction(group->getDbConnection(storeId, false, true));
      transaction.execProc("create_folder", folderId, rootId, std::string("Bench"), std::int32_t{1}, false);
      transaction.commit();
    }
    check(soft->openFolder(folderId, storeId, 0x1, folder.put()), "openFolder");
  }
  ~BodyStore() {
    folder.reset();
    soft.reset();
    hard.reset();
    group.reset();
    server.reset();
    global.shutdown();
    GlobalObject::publish(nullptr);
    FTSIndexingService::installCreator(previousCreator);
    installMessageSeams({}, {});
    leaveTestDir(false);
  }
  static void check(HRESULT hr, const char* what) {
    if (FAILED(hr)) throw std::runtime_error(std::string(what) + " failed");
  }

  Guid storeId = Guid::create();
  Guid rootId = Guid::create();
  Guid folderId = Guid::create();
  boost::shared_ptr<RecordingIndexingService> indexing = boost::make_shared<RecordingIndexingService>();
  FTSIndexingService::Creator previousCreator;
  GlobalObject global;
  ComPtr<IAppServer> server;
  ComPtr<IAppConnection> soft;
  ComPtr<IAppConnection> hard;
  boost::shared_ptr<ConnectionGroup> group;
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
    ComPtr<IDbMessage> message;
    SPropProblemArray* problems = nullptr;
    if (s.folder->createMessage(nullptr, 0, 0x1, message.put()) != S_OK ||
        message->setProps(&array, &problems) != S_OK || problems != nullptr || message->saveChanges(0) != S_OK) {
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
        ->Repetitions(25)
        ->ComputeStatistics("min", smallest)
        ->ComputeStatistics("max", largest);
  }
}

const bool registered = (registerSaves(), true);

}  // namespace
