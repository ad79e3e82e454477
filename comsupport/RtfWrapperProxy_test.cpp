// IRtfWrapper2 across the local-server transport. The server's class object is
// registered in this process and reached through its rendezvous, exactly as another
// process reaches it: streams, integers and the positions array travel by value, a live
// proxy is a strong external connection, and the transport's bound refuses what does
// not fit.

#include "comsupport/RtfWrapperProxy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "comsupport/StreamUtils.h"
#include "config/testing/RegistrySeed.h"
#include "platform/TempFiles.h"
#include "platform/com/Apartment.h"
#include "platform/com/ClassObjects.h"
#include "platform/com/ComPtr.h"
#include "platform/com/ExternalConnection.h"
#include "platform/com/LocalServer.h"
#include "platform/com/LocalSocket.h"
#include "platform/com/RemoteMessage.h"
#include "platform/com/Remoting.h"
#include "platform/hresults.h"
#include "platform/testing/TestDirs.h"
#include "platform/testing/WaitBound.h"
#include "platform/text/Utf.h"

namespace {

VESK_DEFINE_IID(kTestClass, 0x5A0C1E11, 0x2B3C, 0x4D5E, 0x8F, 0x90, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6);

// The bytes go in at creation, so a read-only stream can be filled too, and only then is the seek
// position moved, counted from the start of the stream.
ComPtr<IStream> streamOf(const std::string& bytes, std::uint64_t position = 0, bool readOnly = false) {
  ComPtr<IStream> stream;
  EXPECT_EQ(DataStream::create(StreamStorageKind::Memory, readOnly, false, false, stream.put(), bytes.data(),
                               static_cast<ULONG>(bytes.size())),
            S_OK);
  streamUtils::seek(stream.get(), static_cast<std::int64_t>(position), STREAM_SEEK_SET);
  return stream;
}

// Returns the whole content wherever the seek position stands, so a test sees bytes before the
// position as well as those a call wrote; rest() differs in the last flag and gives only what lies
// beyond the position.
std::string bytesOf(IStream* stream) {
  std::string bytes;
  LARGE_INTEGER zero{};
  ULARGE_INTEGER position{};
  stream->Seek(zero, STREAM_SEEK_CUR, &position);
  streamUtils::appendToString(stream, bytes, true, true);
  return bytes;
}

// Reading from the current position lets the fake show that the position travelled: "..{\rtf1 a}"
// at position 2 reads as "{\rtf1 a}".
std::string rest(IStream* stream) {
  std::string bytes;
  streamUtils::appendToString(stream, bytes, true, false);
  return bytes;
}

// The server's object: answers from what it is given and counts its connections.
class FakeWrapper final : public IRtfWrapper2, public IExternalConnection {
 public:
  HRESULT QueryInterface(REFIID iid, void** out) override {
    *out = nullptr;
    // Both bases derive from IUnknown, so one of them has to stand for the object's identity.
    // IUnknown is answered through IRtfWrapper2 each time, which keeps the identity pointer the
    // same for every caller.
    if (iid == IID_IUnknown || iid == IID_IRtfWrapper2) {
      *out = static_cast<IRtfWrapper2*>(this);
    } else if (iid == IID_IExternalConnection) {
      *out = static_cast<IExternalConnection*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++references; }
  // Reaching zero deletes nothing: the object belongs to the fixture or the test's stack, and the
  // count is there only to be compared.
  ULONG Release() override { return --references; }
  // Both connection methods ignore the connection type and the last-release flag; the tests need
  // just the number of connections open.
  DWORD AddConnection(DWORD, DWORD) override { return ++strong; }
  DWORD ReleaseConnection(DWORD, DWORD, BOOL) override { return --strong; }

  HRESULT wrapCompressedRtfStreamEx(ULONG* streamFlags, ULONG codePage, ULONG flags, IStream* compressed,
                                    IStream* rtf) override {
    // The sum shows that both integers arrived: code page 1252 with flags 1 answers 1253.
    if (streamFlags != nullptr) *streamFlags = codePage + flags;
    streamUtils::writeString(compressed, "packed(" + rest(rtf) + ")");
    return S_OK;
  }
  HRESULT isRtfStreamExAvailable() override { return S_FALSE; }
  HRESULT rtfToUtf8(IStream*, IStream*) override { return E_NOTIMPL; }
  // Moves the input to its end without writing to it, so the caller can tell that a changed
  // position comes back by itself. The text is written before the answer is returned, so a failing
  // answer still leaves output to carry back.
  HRESULT rtfToUnicode(IStream* rtf, IStream* text) override {
    std::string read = rest(rtf);
    streamUtils::seek(rtf, 0, STREAM_SEEK_END);
    streamUtils::writeString(text, "text(" + read + ")");
    return answer;
  }
  HRESULT unicodeToRtf(IStream*, IStream* rtf, ULONG count, const ULONG* positions) override {
    // Copies the positions, since the test looks at them after the call has returned and the array
    // may be gone by then.
    received.assign(positions, positions + count);
    streamUtils::writeString(rtf, std::string("rtf"));
    return S_OK;
  }
  HRESULT setClientProcessId(ULONG processId, ULONG handle) override {
    client = {processId, handle};
    return S_OK;
  }
  HRESULT getProcessId(ULONG* processId) override {
    *processId = static_cast<ULONG>(getpid());
    return S_OK;
  }

  // The counters are atomic because the server's side changes them on its own threads while the
  // test thread polls them. The count starts at 1 for the fixture's own hold on the object.
  std::atomic<ULONG> references{1};
  std::atomic<DWORD> strong{0};
  // What rtfToUnicode returns; a test sets it before the call.
  HRESULT answer = S_OK;
  std::vector<ULONG> received;
  std::pair<ULONG, ULONG> client{0, 0};
};

// Gives every client the same FakeWrapper, so the counters of that one object show what all
// connections hold. The factory's own count is a constant because the fixture, not its references,
// decides how long it lives.
class FakeFactory final : public IClassFactory {
 public:
  explicit FakeFactory(FakeWrapper& object) : object_(object) {}
  HRESULT QueryInterface(REFIID iid, void** out) override {
    *out = nullptr;
    if (iid != IID_IUnknown && iid != IID_IClassFactory) return E_NOINTERFACE;
    *out = static_cast<IClassFactory*>(this);
    return S_OK;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    // QueryInterface adds the reference that the caller receives, so nothing more is counted here.
    return object_.QueryInterface(iid, out);
  }
  HRESULT LockServer(BOOL) override { return S_OK; }

 private:
  FakeWrapper& object_;
};

// True once `condition` holds, waiting at most the wait bound.
template <class Condition>
bool eventually(Condition condition) {
  // The steady clock keeps the limit independent of changes to the system time. The condition is
  // tested before the deadline, so it is tried at least once and once more after the last sleep.
  const auto deadline = std::chrono::steady_clock::now() + vesk::testing::kWaitBound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Writes the command as the default value of the class's LocalServer32 key for the current user.
// The assertion leaves only this helper, so a failed write is reported while the calling test runs
// on.
void registerCommand(const std::string& command) {
  const std::wstring key = L"Software\\Classes\\CLSID\\" + localSocket::clsidText(kTestClass) + L"\\LocalServer32";
  ASSERT_EQ(seed::value(HKEY_CURRENT_USER, key, L"", REG_SZ, seed::utf16(utf::utf8ToWide(command))), ERROR_SUCCESS);
}

class RtfWrapperProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    // Has to come before the class object is registered, since the interface must be known before
    // serving or activation starts.
    registerRtfWrapperMarshaling();
    // Never run while this process serves the class.
    registerCommand("/bin/false");
    ASSERT_EQ(CoRegisterClassObject(kTestClass, &factory_, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie_), S_OK);
  }
  void TearDown() override {
    // The proxy goes first, as its connection holds references to object_; the class object is
    // revoked next, and COM is closed only after the server's side has let go.
    wrapper_.reset();
    CoRevokeClassObject(cookie_);
    // The server's side of a closed connection lets the object go on its own thread;
    // the object lives in this fixture, so the fixture waits for that (bounded).
    const auto deadline = std::chrono::steady_clock::now() + vesk::testing::kWaitBound;
    while (object_.references.load() > 1 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // A count still above 1 here means that a connection kept a reference beyond the wait.
    EXPECT_EQ(object_.references.load(), 1u);
    CoUninitialize();
  }

  // A remote object reached through the rendezvous, as another process reaches it.
  ComPtr<IRtfWrapper2> connect() {
    ComPtr<IClassFactory> factory;
    EXPECT_EQ(getLocalServerClassObject(kTestClass, IID_IClassFactory, factory.putVoid()), S_OK);
    // Asks for IUnknown first and for IRtfWrapper2 afterwards, so QueryInterface on a remote
    // pointer is exercised on every connect.
    ComPtr<IUnknown> unknown;
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, unknown.putVoid()), S_OK);
    ComPtr<IRtfWrapper2> wrapper;
    EXPECT_EQ(unknown->QueryInterface(IID_IRtfWrapper2, wrapper.putVoid()), S_OK);
    return wrapper;
  }

  FakeWrapper object_;
  // Declared after object_, to which it is bound, and therefore destroyed before it.
  FakeFactory factory_{object_};
  DWORD cookie_ = 0;
  ComPtr<IRtfWrapper2> wrapper_;
};

TEST_F(RtfWrapperProxyTest, StreamsTravelWithTheirPositionsAndComeBack) {
  wrapper_ = connect();
  ASSERT_TRUE(wrapper_);
  // The input is read-only: it is read from its position, moved, and never written.
  const ComPtr<IStream> rtf = streamOf("..{\\rtf1 a}", 2, true);
  // Position 5 is just behind "kept:". The 15 bytes of "text({\rtf1 a})" then replace the 8 of
  // "old-tail" and run past them, so the content ends at 5 + 15 = 20.
  const ComPtr<IStream> text = streamOf("kept:old-tail", 5);
  EXPECT_EQ(wrapper_->rtfToUnicode(rtf.get(), text.get()), S_OK);
  // The fake moved the input to its end: 2 skipped bytes and 9 of RTF make 11.
  EXPECT_EQ(streamUtils::longPos(rtf.get()), 11u);
  EXPECT_EQ(bytesOf(text.get()), "kept:text({\\rtf1 a})");
  EXPECT_EQ(streamUtils::longPos(text.get()), 20u);

  // A failure HRESULT comes back with what the call wrote.
  object_.answer = MAPI_E_CALL_FAILED;
  const ComPtr<IStream> out = streamOf("");
  EXPECT_EQ(wrapper_->rtfToUnicode(streamOf("x").get(), out.get()), MAPI_E_CALL_FAILED);
  EXPECT_EQ(bytesOf(out.get()), "text(x)");

  ULONG flags = 0;
  const ComPtr<IStream> compressed = streamOf("");
  EXPECT_EQ(wrapper_->wrapCompressedRtfStreamEx(&flags, 1252, 1, compressed.get(), streamOf("r").get()), S_OK);
  EXPECT_EQ(flags, 1253u);
  EXPECT_EQ(bytesOf(compressed.get()), "packed(r)");
}

TEST_F(RtfWrapperProxyTest, IntegersAndPositionsTravelByValue) {
  wrapper_ = connect();
  // The last value has all 32 bits set, so a narrowed or sign-changed integer would show.
  const ULONG positions[] = {1, 5, 0xFFFFFFFF};
  const ComPtr<IStream> rtf = streamOf("");
  EXPECT_EQ(wrapper_->unicodeToRtf(streamOf("").get(), rtf.get(), 3, positions), S_OK);
  EXPECT_EQ(object_.received, (std::vector<ULONG>{1, 5, 0xFFFFFFFF}));
  EXPECT_EQ(bytesOf(rtf.get()), "rtf");
  EXPECT_EQ(wrapper_->setClientProcessId(4242, 7), S_OK);
  EXPECT_EQ(object_.client, (std::pair<ULONG, ULONG>{4242, 7}));
  ULONG processId = 0;
  EXPECT_EQ(wrapper_->getProcessId(&processId), S_OK);
  EXPECT_EQ(processId, static_cast<ULONG>(getpid()));
  // S_FALSE is a success code other than S_OK and has to arrive unchanged, not folded into S_OK.
  EXPECT_EQ(wrapper_->isRtfStreamExAvailable(), S_FALSE);
}

TEST_F(RtfWrapperProxyTest, AProxyIsAStrongConnectionUntilReleasedOrDisconnected) {
  const ULONG before = object_.references.load();
  wrapper_ = connect();
  // The factory and the IUnknown pointer used by connect() are already released, and the object
  // counts one strong connection for the proxy that remains.
  EXPECT_EQ(object_.strong.load(), 1u);
  // Only IUnknown and IRtfWrapper2 travel.
  ComPtr<IUnknown> other;
  // FakeWrapper itself would answer this interface, so the refusal shows the limit of what travels
  // and not a gap in the object.
  EXPECT_EQ(wrapper_->QueryInterface(IID_IExternalConnection, other.putVoid()), E_NOINTERFACE);
  ComPtr<IUnknown> identity;
  EXPECT_EQ(wrapper_->QueryInterface(IID_IUnknown, identity.putVoid()), S_OK);
  // Without this, resetting wrapper_ below would not release the client's last reference and the
  // connection would stay open.
  identity.reset();

  // Releasing the client's last reference closes its connection: the server lets go.
  wrapper_.reset();
  // Polled because the server lets go on its own thread, some time after the client's release
  // returns.
  EXPECT_TRUE(eventually([&] { return object_.strong.load() == 0 && object_.references.load() == before; }));

  wrapper_ = connect();
  // Waits until exactly one connection is counted, so the disconnect below acts on the new one.
  ASSERT_TRUE(eventually([&] { return StubManager::connectionCount(static_cast<IRtfWrapper2*>(&object_)) == 1; }));
  EXPECT_EQ(CoDisconnectObject(static_cast<IRtfWrapper2*>(&object_), 0), S_OK);
  // Checked without waiting: CoDisconnectObject is expected to have given up the stub's references
  // by the time it returns.
  EXPECT_EQ(object_.references.load(), before);
  ULONG processId = 0;
  // The client still owns a valid proxy pointer after the disconnect; its calls fail with this
  // code.
  EXPECT_EQ(wrapper_->getProcessId(&processId), RPC_E_DISCONNECTED);
}

TEST_F(RtfWrapperProxyTest, AStreamOverTheBoundIsRefusedNotCut) {
  wrapper_ = connect();
  const ComPtr<IStream> large = streamOf("");
  ULARGE_INTEGER size{};
  // One byte over the bound is the smallest size that must be refused; SetSize reaches it without
  // the test writing any content.
  size.QuadPart = kMaxRemoteMessage + 1;
  ASSERT_EQ(large->SetSize(size), S_OK);
  const ComPtr<IStream> text = streamOf("unchanged");
  EXPECT_EQ(wrapper_->rtfToUnicode(large.get(), text.get()), kRemoteMessageTooLarge);
  EXPECT_EQ(bytesOf(text.get()), "unchanged");
  // The connection stays usable.
  EXPECT_EQ(wrapper_->isRtfStreamExAvailable(), S_FALSE);
}

TEST_F(RtfWrapperProxyTest, TheRendezvousBelongsToTheUser) {
  wrapper_ = connect();
  const std::filesystem::path folder = tempfiles::privateFolder();
  struct stat status {};
  // lstat looks at the entry itself, so a link in place of the folder or the socket would not pass
  // for its target.
  ASSERT_EQ(::lstat(folder.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  const std::filesystem::path socket = folder / utf::wideToUtf8(localSocket::clsidText(kTestClass));
  ASSERT_EQ(::lstat(socket.c_str(), &status), 0);
  EXPECT_TRUE(S_ISSOCK(status.st_mode));
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  // A link in its place is not followed.
  const std::filesystem::path moved = folder / "moved";
  // The socket still exists under its new name, so the link leads to a real rendezvous and the
  // refusal below is owed to the link alone.
  std::filesystem::rename(socket, moved);
  std::filesystem::create_symlink(moved, socket);
  ComPtr<IClassFactory> factory;
  EXPECT_EQ(getLocalServerClassObject(kTestClass, IID_IClassFactory, factory.putVoid()), E_ACCESSDENIED);
}

// The stub reads every request defensively.
TEST(RtfWrapperStub, RefusesRequestsItCannotRead) {
  // The stub is called directly, with no transport and no COM initialisation, so the requests can
  // be malformed in ways a proxy would not produce.
  FakeWrapper object;
  std::string answer;
  EXPECT_EQ(invokeRtfWrapperStub(&object, 99, "", answer), RPC_E_INVALID_DATA);
  EXPECT_EQ(invokeRtfWrapperStub(&object, 6, "extra", answer), RPC_E_INVALID_DATA);
  RemoteMessageWriter positions;
  // The count announces 1000000 positions, 4000000 bytes at four each, but a single one follows;
  // the count has to be held against the bytes present.
  positions.u32(1000000);
  positions.u8(1);
  positions.u32(1);
  EXPECT_EQ(invokeRtfWrapperStub(&object, 4, positions.data(), answer), RPC_E_INVALID_DATA);
  RemoteMessageWriter stream;
  stream.u8(1);
  stream.u64(0);
  // The largest 64-bit number, with no content behind it. Added to an offset it would wrap round
  // to just below that offset, so a bounds check by plain addition would let it through.
  stream.u64(~std::uint64_t{0});
  EXPECT_EQ(invokeRtfWrapperStub(&object, 3, stream.data(), answer), RPC_E_INVALID_DATA);
  // Shows that the request with the false count was refused before unicodeToRtf was called.
  EXPECT_TRUE(object.received.empty());
}

// Registers no class object in this process, so an activation depends on the command stored in the
// registry.
class LocalServerActivation : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))); }
  void TearDown() override {
    // The timeout is not part of the fixture, so the 300 set by one test would otherwise carry
    // over to the next.
    setLocalServerStartTimeout(30000);
    CoUninitialize();
  }

  static HRESULT activate() {
    ComPtr<IUnknown> object;
    return CoCreateInstance(kTestClass, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, object.putVoid());
  }

  // An executable script in the test's folder.
  static std::string script(const char* name, const std::string& body) {
    const std::filesystem::path path = vesk::testing::testDir() / name;
    // The temporary stream closes at the end of the statement; a script still open for writing
    // could not be executed.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
  }
};

TEST_F(LocalServerActivation, FailsWithoutARegistrationOrAServerThatRegisters) {
  // Has to precede the first registerCommand, which creates the key whose absence is tested here.
  EXPECT_EQ(activate(), REGDB_E_CLASSNOTREG);

  // Commands that are not an absolute path to a program are never run, nor is a shell.
  const std::filesystem::path marker = vesk::testing::testDir() / "ran";
  // A shell found by name, a relative path, and an absolute path that names a folder instead of a
  // program.
  for (const std::string& command : {std::string("sh -c 'touch ") + marker.string() + "'",
                                     std::string("relative/program"), vesk::testing::testDir().string()}) {
    registerCommand(command);
    EXPECT_EQ(activate(), CO_E_SERVER_EXEC_FAILURE) << command;
  }
  // The activation's error alone would not show that the shell stayed unstarted; the absent marker
  // does.
  EXPECT_FALSE(std::filesystem::exists(marker));

  // A program that ends without registering fails at once; one that never registers
  // fails once the wait is over (and is ended).
  registerCommand(script("ends", "exit 0"));
  EXPECT_EQ(activate(), CO_E_SERVER_EXEC_FAILURE);
  // Shortened only now, so the program above that ended at once was tried under the longer wait.
  setLocalServerStartTimeout(300);
  const auto started = std::chrono::steady_clock::now();
  // With exec the sleep replaces the shell, so ending the started process ends the sleep as well
  // and leaves no child behind.
  registerCommand(script("waits", "exec sleep 30"));
  EXPECT_EQ(activate(), CO_E_SERVER_EXEC_FAILURE);
  // Ten seconds is far below the sleep's 30, so passing means the wait was cut off and not that
  // the program finished.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST_F(LocalServerActivation, StartsTheProgramWithItsArgumentsAndEmbedding) {
  const std::filesystem::path out = vesk::testing::testDir() / "arguments";
  // The quotes test the splitting of the command: the program path and "two words" each stay one
  // piece. printf repeats its format for each argument, so a bar closes every one and shows where
  // it ends.
  registerCommand("\"" + script("records", "printf '%s|' \"$@\" > " + out.string()) + "\" one \"two words\"");
  // The script runs but registers no class object, so the activation fails even though the start
  // succeeded.
  EXPECT_EQ(activate(), CO_E_SERVER_EXEC_FAILURE);
  std::string recorded;
  std::getline(std::ifstream(out), recorded);
  EXPECT_EQ(recorded, "one|two words|-Embedding|");
}

}  // namespace
