/*
 * Lets clients use COM classes that live in another process of the same user, and lets this
 * process serve its own. On the client side a class factory finds or starts the server by its
 * registered LocalServer32 command, and each created object has a socket connection that carries
 * creation, interface queries and calls as framed requests. On the server side each published
 * class has an accepting thread, and each connection a thread that answers its requests in order.
 * What a client holds is tied to its connection, so closing it gives back the object and the
 * server locks.
 */
#include "platform/com/LocalServer.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/com/Apartment.h"
#include "platform/com/ClassObjects.h"
#include "platform/com/ComPtr.h"
#include "platform/com/LocalSocket.h"
#include "platform/com/RemoteInterfaces.h"
#include "platform/com/RemoteMessage.h"
#include "platform/com/Remoting.h"
#include "platform/com/ServerProcess.h"
#include "platform/hresults.h"
#include "platform/kernel/ChildDescriptors.h"
#include "platform/registry/Registry.h"
#include "platform/text/Utf.h"
#include "platform/winerror.h"

extern char** environ;

namespace {

using localSocket::Descriptor;
using Clock = std::chrono::steady_clock;

// The requests of a connection.
enum : std::uint8_t { kCreate = 1, kLockServer = 2, kQueryInterface = 3, kCall = 4 };

// Limit for the connections this process serves at once, over all its classes; one beyond it is
// accepted and closed straight away.
constexpr std::size_t kMaxConnections = 128;

// Bounds the start of a server as well as the retries in activate.
std::atomic<unsigned> startTimeoutMs{30000};

HRESULT serverGone() noexcept { return HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE); }

// IUnknown needs no entry among the remote interfaces, because RemoteObject answers for it without
// a proxy.
bool travels(REFIID iid) noexcept { return iid == IID_IUnknown || findRemoteInterface(iid) != nullptr; }

// ---- the client side ----

// One connection to a server; its requests are answered one at a time.
class SocketChannel final : public RemoteChannel {
 public:
  explicit SocketChannel(Descriptor socket) : socket_(std::move(socket)) {}

  // Sends one request and takes its answer: the HRESULT the server gives, its bytes in
  // `answer`.
  HRESULT exchange(const std::string& request, std::string& answer) {
    answer.clear();
    if (request.size() > kMaxRemoteMessage) return kRemoteMessageTooLarge;
    // Held from sending to receiving: an answer carries nothing that names its request, so the two
    // are matched by order alone.
    std::lock_guard guard(mutex_);
    // After one failure the channel stays failed, and later requests get the same error without
    // touching the closed socket.
    if (FAILED(broken_)) return broken_;
    std::string reply;
    if (!localSocket::sendFrame(socket_.get(), request) ||
        localSocket::receiveFrame(socket_.get(), reply) != localSocket::FrameRead::Ok) {
      // After a failed send or receive the stream's position is unknown, and a late answer could
      // be taken for that of the next request, so the connection is given up.
      return brake(serverGone());
    }
    RemoteMessageReader reader(reply);
    std::uint32_t hr = 0;
    if (!reader.u32(hr)) return brake(RPC_E_INVALID_DATA);
    answer.assign(reader.rest());
    return static_cast<HRESULT>(hr);
  }

  HRESULT call(REFIID iid, ULONG method, const std::string& request, std::string& answer) override {
    answer.clear();
    // Checked before the request is copied behind its header; exchange checks the size again with
    // the header included.
    if (request.size() > kMaxRemoteMessage) return kRemoteMessageTooLarge;
    RemoteMessageWriter writer;
    writer.u8(kCall);
    writer.guid(iid);
    writer.u32(method);
    writer.data().append(request);
    return exchange(writer.data(), answer);
  }

 private:
  // Called with mutex_ held, as it writes both guarded members.
  HRESULT brake(HRESULT hr) noexcept {
    broken_ = hr;
    socket_.reset();
    return hr;
  }

  std::mutex mutex_;
  Descriptor socket_;      // guarded by mutex_
  HRESULT broken_ = S_OK;  // guarded by mutex_
};

// For requests whose whole answer is the HRESULT; any bytes after it are dropped.
HRESULT simpleRequest(SocketChannel& channel, std::uint8_t request, REFIID iid) {
  RemoteMessageWriter writer;
  writer.u8(request);
  writer.guid(iid);
  std::string answer;
  return channel.exchange(writer.data(), answer);
}

// The client's object for a remote object: its identity. The interfaces that travel
// are proxies made on demand over the same connection.
class RemoteObject final : public IUnknown {
 public:
  explicit RemoteObject(std::shared_ptr<SocketChannel> channel) : channel_(std::move(channel)) {}

  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (iid == IID_IUnknown) {
      AddRef();
      *out = static_cast<IUnknown*>(this);
      return S_OK;
    }
    const RemoteInterface* entry = findRemoteInterface(iid);
    if (entry == nullptr) return E_NOINTERFACE;
    // The entry only tells how to build a proxy. Whether the object has the interface is known to
    // the server alone, so it is asked first.
    const HRESULT hr = simpleRequest(*channel_, kQueryInterface, iid);
    if (FAILED(hr)) return hr;
    return entry->makeProxy(this, channel_, out);
  }
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override {
    // The count is kept in a local because the member is gone after the delete.
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

 private:
  ~RemoteObject() = default;

  // Starts at 1, the reference that activate adopts with attach.
  std::atomic<ULONG> references_{1};
  const std::shared_ptr<SocketChannel> channel_;
};

std::optional<std::wstring> readDefaultValue(HKEY root, const std::wstring& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
  char16_t data[2048] = {};
  DWORD type = 0;
  // One character less than the buffer, 4094 of 4096 bytes, so the zero-filled array stays
  // terminated even when the stored text is not.
  DWORD size = sizeof data - sizeof(char16_t);
  const LSTATUS status = RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return std::nullopt;
  return utf::utf16ToWide(data);
}

// The class's LocalServer32 command: the user's own classes first.
std::optional<std::wstring> localServerCommand(REFCLSID clsid) {
  const std::wstring key = L"CLSID\\" + localSocket::clsidText(clsid) + L"\\LocalServer32";
  if (auto command = readDefaultValue(HKEY_CURRENT_USER, L"Software\\Classes\\" + key)) return command;
  return readDefaultValue(HKEY_CLASSES_ROOT, key);
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool isExecutableFile(const std::string& path) {
  struct stat status {};
  // The leading slash rules out paths relative to the current directory, and the regular file test
  // rules out directories, which can also pass X_OK.
  return !path.empty() && path.front() == '/' && ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// The program and its arguments: a quoted program, the whole text when it names a
// program (a path with blanks left unquoted), else the text up to the first blank; the
// arguments split at blanks, double quotes grouping. Empty when the program is not an
// absolute path to an executable regular file.
std::vector<std::string> parseCommand(const std::wstring& command) {
  const std::string text = utf::wideToUtf8(command);
  std::size_t at = 0;
  while (at < text.size() && isBlank(text[at])) ++at;
  std::string program;
  if (at < text.size() && text[at] == '"') {
    const std::size_t close = text.find('"', at + 1);
    // An opening quote that is never closed makes the command unusable.
    if (close == std::string::npos) return {};
    program = text.substr(at + 1, close - at - 1);
    at = close + 1;
  } else {
    std::size_t end = text.size();
    while (end > at && isBlank(text[end - 1])) --end;
    // With an executable file "/opt/my server" that whole text is the program and has no
    // arguments. For "/opt/server -x" the whole text names no file, so the program is
    // "/opt/server" and the scan goes on at the blank.
    if (isExecutableFile(text.substr(at, end - at))) {
      program = text.substr(at, end - at);
      at = text.size();
    } else {
      std::size_t stop = at;
      while (stop < text.size() && !isBlank(text[stop])) ++stop;
      program = text.substr(at, stop - at);
      at = stop;
    }
  }
  if (!isExecutableFile(program)) return {};
  // The program is also the first word, since spawn passes the list as argv and starts argv[0].
  std::vector<std::string> words{program};
  while (at < text.size()) {
    while (at < text.size() && isBlank(text[at])) ++at;
    if (at == text.size()) break;
    std::string word;
    bool quoted = false;
    // Quotes are dropped and may stand inside a word: a"b c"d becomes the one word "ab cd", and ""
    // gives an empty word. An unclosed quote here runs to the end of the text.
    for (; at < text.size() && (quoted || !isBlank(text[at])); ++at) {
      if (text[at] == '"') {
        quoted = !quoted;
      } else {
        word.push_back(text[at]);
      }
    }
    words.push_back(std::move(word));
  }
  // The usual COM switch that tells a server it was started for a client; it follows the arguments
  // of the command.
  words.emplace_back("-Embedding");
  return words;
}

// The server starts with this process's standard streams and nothing else of it; a
// detached one in a session of its own, its standard input and output on /dev/null, so
// that it outlives its starter and holds none of its pipes.
bool spawn(const std::vector<std::string>& words, pid_t& pid, bool detached = false) {
  std::vector<char*> argv;
  // The pointers borrow from `words`, which must stay unchanged until the spawn call returns.
  for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  if (::posix_spawn_file_actions_init(&actions) != 0) return false;
  posix_spawnattr_t attributes;
  if (::posix_spawnattr_init(&attributes) != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    return false;
  }
  // Failures are gathered in `ready` instead of returning at once, so both spawn objects are
  // destroyed on a single path.
  bool ready = vesk::kernel::addCloseFrom(actions, 3) == 0;
  if (detached) {
    ready = ready && ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
            ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0) == 0 &&
            ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID) == 0;
  }
  const bool spawned = ready && ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ) == 0;
  ::posix_spawnattr_destroy(&attributes);
  ::posix_spawn_file_actions_destroy(&actions);
  return spawned;
}

// The started server is reaped when it ends, by a thread of its own.
void reapLater(pid_t pid) {
  try {
    // The wait blocks until the server ends, which may be long after the client's call has
    // returned.
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  } catch (const std::system_error&) {
    // Without a thread the ended server stays a zombie until this process ends.
  }
}

// A connection to the class's running server, started when none runs.
HRESULT reachServer(REFCLSID clsid, Descriptor& out) {
  // Looked up before connecting, so a class without a command is reported as not registered even
  // when a server for it is listening.
  const std::optional<std::wstring> command = localServerCommand(clsid);
  if (!command) return REGDB_E_CLASSNOTREG;
  // Tried first without the start lock, so clients of a running server do not queue behind each
  // other.
  localSocket::Reach reach = localSocket::connectToServer(clsid, out);
  if (reach == localSocket::Reach::Connected) return S_OK;
  if (reach == localSocket::Reach::Refused) return E_ACCESSDENIED;

  const unsigned timeout = startTimeoutMs.load();
  // Held until this function returns, thus until the new server accepts connections or has failed.
  // Clients that waited for it then connect instead of starting a second server.
  const localSocket::StartLock lock(clsid, timeout);
  if (!lock.held()) return CO_E_SERVER_EXEC_FAILURE;
  // Another client may have started it meanwhile.
  reach = localSocket::connectToServer(clsid, out);
  if (reach == localSocket::Reach::Connected) return S_OK;
  if (reach == localSocket::Reach::Refused) return E_ACCESSDENIED;

  const std::vector<std::string> words = parseCommand(*command);
  pid_t pid = -1;
  if (words.empty() || !spawn(words, pid)) return CO_E_SERVER_EXEC_FAILURE;
  // Counted from after the spawn, so time spent waiting for the lock does not shorten the server's
  // own.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout);
  for (;;) {
    reach = localSocket::connectToServer(clsid, out);
    if (reach == localSocket::Reach::Connected) {
      reapLater(pid);
      return S_OK;
    }
    // Returns the pid only when the child has ended, and reaps it. The function must leave here,
    // as the pid may be reused and must not reach the kill below.
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return CO_E_SERVER_EXEC_FAILURE;
    // Leaving the loop leads to the kill, so a server that refuses or does not answer in time is
    // not left running.
    if (reach == localSocket::Reach::Refused || Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return reach == localSocket::Reach::Refused ? E_ACCESSDENIED : CO_E_SERVER_EXEC_FAILURE;
}

// Makes the remote object over a new connection. A server on its way out (its class
// suspended, or gone before answering) is waited out, bounded, for its successor.
HRESULT activate(REFCLSID clsid, REFIID iid, void** out, Descriptor first) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(startTimeoutMs.load());
  for (;;) {
    // Only the first round can use the caller's connection; the move empties it, so a retry goes
    // through reachServer, which may start a successor.
    Descriptor socket = std::move(first);
    if (!socket) {
      const HRESULT hr = reachServer(clsid, socket);
      if (FAILED(hr)) return hr;
    }
    auto channel = std::make_shared<SocketChannel>(std::move(socket));
    const HRESULT hr = simpleRequest(*channel, kCreate, iid);
    // Both results mean that no object was made for this client, so the creation is tried again
    // over a new connection. Past the deadline the same result is returned to the caller.
    if ((hr == CO_E_SERVER_STOPPING || hr == serverGone()) && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    if (FAILED(hr)) return hr;
    // Adopts the count of 1 the object starts with. The local reference goes on return, so if the
    // query fails the object and its connection go too.
    const ComPtr<IUnknown> object = ComPtr<IUnknown>::attach(new RemoteObject(std::move(channel)));
    return object->QueryInterface(iid, out);
  }
}

// The client's class object of a local server's class.
class RemoteClassFactory final : public IClassFactory {
 public:
  // `first` is the connection that showed the server to be reachable; the first CreateInstance
  // uses it up.
  RemoteClassFactory(REFCLSID clsid, Descriptor first) : clsid_(clsid), first_(std::move(first)) {}

  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (iid != IID_IUnknown && iid != IID_IClassFactory) return E_NOINTERFACE;
    AddRef();
    *out = static_cast<IClassFactory*>(this);
    return S_OK;
  }
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

  HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    // Decided before any contact with the server: without a proxy for the interface the new object
    // would be of no use to the caller.
    if (!travels(iid)) return E_NOINTERFACE;
    Descriptor first;
    {
      std::lock_guard guard(mutex_);
      // Taken under the lock so that two calls cannot share it; the later one gets an empty
      // descriptor and connects anew. The activation itself runs unlocked, as it can wait for a
      // server to start.
      first = std::move(first_);
    }
    try {
      return activate(clsid_, iid, out, std::move(first));
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  }

  HRESULT LockServer(BOOL lock) override {
    try {
      if (!lock) {
        std::lock_guard guard(mutex_);
        // An unlock without a matching lock succeeds and does nothing.
        if (locks_.empty()) return S_OK;
        // Dropping the channel closes its connection, and the server then undoes the lock in
        // ~ServedClient. The locks are alike, so it does not matter which one goes.
        locks_.pop_back();
        return S_OK;
      }
      Descriptor socket;
      // Done without mutex_, since reaching the server may take as long as starting it.
      HRESULT hr = reachServer(clsid_, socket);
      if (FAILED(hr)) return hr;
      // Each lock has a connection of its own, so the server gives it back even when this process
      // ends without unlocking.
      auto channel = std::make_shared<SocketChannel>(std::move(socket));
      hr = simpleRequest(*channel, kLockServer, IID_IClassFactory);
      if (FAILED(hr)) return hr;
      std::lock_guard guard(mutex_);
      locks_.push_back(std::move(channel));
      return S_OK;
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  }

 private:
  ~RemoteClassFactory() = default;

  std::atomic<ULONG> references_{1};
  const CLSID clsid_;
  std::mutex mutex_;
  Descriptor first_;                                   // guarded by mutex_
  std::vector<std::shared_ptr<SocketChannel>> locks_;  // guarded by mutex_
};

// ---- the server side ----

std::atomic<std::size_t> openConnections{0};

// What one client connection holds on the server.
struct ServedClient {
  CLSID clsid;
  ProxyConnection object;                    // the remote object, a strong external connection
  std::vector<ComPtr<IClassFactory>> locks;  // LockServer(TRUE) of the client

  // Runs however the connection ended, so a client that crashed is cleaned up like one that
  // closed. The server locks go after the object, keeping the server up while it is released.
  ~ServedClient() {
    object.release();
    for (const auto& factory : locks) factory->LockServer(FALSE);
  }
};

HRESULT classFactory(REFCLSID clsid, ComPtr<IClassFactory>& factory) {
  const HRESULT hr = getRegisteredClassObject(clsid, CLSCTX_LOCAL_SERVER, IID_IClassFactory, factory.putVoid());
  // The client reached a listener for this class, so a missing registration means that the class
  // has just been withdrawn. The code returned makes activate try again rather than report an
  // unknown class.
  return hr == REGDB_E_CLASSNOTREG ? CO_E_SERVER_STOPPING : hr;
}

HRESULT create(ServedClient& client, REFIID iid) {
  // A connection carries one object; a client opens another connection for the next.
  if (client.object.isConnected()) return E_UNEXPECTED;
  if (!travels(iid)) return E_NOINTERFACE;
  ComPtr<IUnknown> object;
  {
    // A server whose count reaches zero meanwhile would end under the new object.
    const auto activation = holdServerActivation();
    // Declared after the activation hold and therefore released before it ends.
    ComPtr<IClassFactory> factory;
    HRESULT hr = classFactory(client.clsid, factory);
    if (FAILED(hr)) return hr;
    // The object is always made as IUnknown, the identity that the connection keeps. The interface
    // the client wants is only checked afterwards, so that its absence fails the creation.
    hr = factory->CreateInstance(nullptr, IID_IUnknown, object.putVoid());
    if (FAILED(hr)) return hr;
  }
  if (!object) return E_UNEXPECTED;
  if (iid != IID_IUnknown) {
    ComPtr<IUnknown> asked;
    const HRESULT hr = object->QueryInterface(iid, asked.putVoid());
    if (FAILED(hr)) return hr;
  }
  // From here the connection keeps the object; the local reference ends with this function.
  return client.object.connect(object.get(), IID_IUnknown);
}

// The object's interface `iid`, when it travels and the object is still connected.
HRESULT target(const ServedClient& client, REFIID iid, ComPtr<IUnknown>& out) {
  // enterCall gives a counted pointer, adopted below, so the object outlives the call even if it
  // is disconnected meanwhile. The cast matches the IID_IUnknown that create connected it with.
  void* raw = nullptr;
  const HRESULT hr = client.object.enterCall(&raw);
  if (FAILED(hr)) return hr;
  const ComPtr<IUnknown> object = ComPtr<IUnknown>::attach(static_cast<IUnknown*>(raw));
  if (!travels(iid)) return E_NOINTERFACE;
  return object->QueryInterface(iid, out.putVoid());
}

// The answer to one request: its HRESULT, then the stub's bytes.
std::string answer(ServedClient& client, std::string_view request) {
  RemoteMessageReader reader(request);
  std::uint8_t kind = 0;
  IID iid{};
  // Stands for a request that is too short, has an unknown kind or lacks its method number. Such a
  // request is answered, and the connection stays open.
  HRESULT hr = RPC_E_INVALID_DATA;
  std::string bytes;
  if (reader.u8(kind) && reader.guid(iid)) {
    switch (kind) {
      case kCreate: hr = create(client, iid); break;
      case kLockServer: {
        ComPtr<IClassFactory> factory;
        hr = classFactory(client.clsid, factory);
        if (SUCCEEDED(hr)) hr = factory->LockServer(TRUE);
        if (SUCCEEDED(hr)) client.locks.push_back(std::move(factory));
        break;
      }
      case kQueryInterface: {
        // The pointer is dropped again: the client needs only the result, and each later call
        // names its interface anew.
        ComPtr<IUnknown> asked;
        hr = target(client, iid, asked);
        break;
      }
      case kCall: {
        std::uint32_t method = 0;
        if (!reader.u32(method)) break;
        ComPtr<IUnknown> asked;
        hr = target(client, iid, asked);
        if (SUCCEEDED(hr)) hr = findRemoteInterface(iid)->invokeStub(asked.get(), method, reader.rest(), bytes);
        break;
      }
      default: break;
    }
  }
  // Leaves room for the HRESULT in front, so the whole reply stays within the limit. The method
  // has already run by now; only its results are withheld.
  if (bytes.size() > kMaxRemoteMessage - sizeof(std::uint32_t)) {
    hr = kRemoteMessageTooLarge;
    bytes.clear();
  }
  RemoteMessageWriter writer;
  writer.u32(static_cast<std::uint32_t>(hr));
  writer.data().append(bytes);
  return std::move(writer.data());
}

// Turns exceptions into a reply, since one that left the connection's thread would end the
// process. An empty string means that not even the failure could be written; a real reply has at
// least its HRESULT.
std::string answerOrFailure(ServedClient& client, std::string_view request) noexcept {
  HRESULT hr = E_UNEXPECTED;
  try {
    return answer(client, request);
  } catch (const std::bad_alloc&) {
    hr = E_OUTOFMEMORY;
  } catch (...) {
  }
  try {
    RemoteMessageWriter writer;
    writer.u32(static_cast<std::uint32_t>(hr));
    return std::move(writer.data());
  } catch (...) {
    return {};
  }
}

// Serves one client until it closes the connection (or sends what cannot be read).
void serveClient(Descriptor socket, CLSID clsid) {
  const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  {
    // The block ends before CoUninitialize, so the client's object and factories are released
    // while COM is still initialised on this thread.
    ServedClient client{clsid, {}, {}};
    std::string request;
    while (localSocket::receiveFrame(socket.get(), request) == localSocket::FrameRead::Ok) {
      const std::string reply = answerOrFailure(client, request);
      if (reply.empty() || !localSocket::sendFrame(socket.get(), reply)) break;
    }
    socket.reset();
  }
  // Only a successful initialisation may be balanced by an uninitialise.
  if (SUCCEEDED(init)) CoUninitialize();
  --openConnections;
}

void acceptClients(int listener, CLSID clsid) {
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // An interrupted wait or a client that left before being accepted concerns one attempt only.
      // Other errors end the thread, which is how Publications::stop gets it to finish.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // Owns the socket from here on, so the `continue` below also closes it.
    Descriptor socket(fd);
    if (!localSocket::peerIsSameUser(fd) || openConnections.load() >= kMaxConnections) continue;
    // Counted before the thread exists, because serveClient takes the count back at its end; when
    // no thread starts, the handler below does so.
    ++openConnections;
    try {
      std::thread(serveClient, std::move(socket), clsid).detach();
    } catch (const std::system_error&) {
      --openConnections;
    }
  }
}

// The acceptor uses the rendezvous's listener, so the thread must be joined before the rendezvous
// goes.
struct Publication {
  localSocket::Rendezvous rendezvous;
  std::thread acceptor;
};

struct GuidLess {
  // Byte order has no meaning of its own; the map needs only a consistent order in which equal IDs
  // compare equal.
  bool operator()(const GUID& a, const GUID& b) const noexcept { return std::memcmp(&a, &b, sizeof a) < 0; }
};

// Keeps one listener and one accepting thread for each class that other processes can reach.
class Publications {
 public:
  static Publications& instance() {
    // Never destroyed: the class table may change while the process exits.
    static Publications* const publications = new Publications;
    return *publications;
  }

  void sync(const std::vector<CLSID>& active) {
    // Held while stop joins threads, which is possible because acceptClients does not take this
    // mutex. Concurrent calls apply their lists one after the other.
    std::lock_guard guard(mutex_);
    for (auto it = published_.begin(); it != published_.end();) {
      // With A and B active and B and C published, B is left alone, C is stopped here and A is
      // published by the second loop.
      if (std::find(active.begin(), active.end(), it->first) != active.end()) {
        ++it;
        continue;
      }
      stop(*it->second);
      it = published_.erase(it);
    }
    for (const CLSID& clsid : active) {
      if (published_.count(clsid) != 0) continue;
      auto publication = std::make_unique<Publication>();
      // A class that fails to publish is not entered in the map, so the next sync tries it again.
      if (!publication->rendezvous.publish(clsid)) continue;
      publication->acceptor = std::thread(acceptClients, publication->rendezvous.listener(), clsid);
      published_.emplace(clsid, std::move(publication));
    }
  }

 private:
  static void stop(Publication& publication) {
    // The shutdown comes first to end the blocked accept, or the join would not return; the
    // withdrawal waits until the thread has stopped using the listener. Clients already accepted
    // have threads of their own and are served on.
    publication.rendezvous.shutdown();
    if (publication.acceptor.joinable()) publication.acceptor.join();
    publication.rendezvous.withdraw();
  }

  std::mutex mutex_;
  std::map<CLSID, std::unique_ptr<Publication>, GuidLess> published_;  // guarded by mutex_
};

}  // namespace

HRESULT getLocalServerClassObject(REFCLSID clsid, REFIID iid, void** out) noexcept {
  if (out == nullptr) return E_INVALIDARG;
  *out = nullptr;
  // Checked first, so a request that RemoteClassFactory would refuse does not start a server.
  if (iid != IID_IUnknown && iid != IID_IClassFactory) return E_NOINTERFACE;
  try {
    Descriptor first;
    // The connection is kept for the factory's first creation instead of being opened a second
    // time.
    const HRESULT hr = reachServer(clsid, first);
    if (FAILED(hr)) return hr;
    const ComPtr<IClassFactory> factory =
        ComPtr<IClassFactory>::attach(new RemoteClassFactory(clsid, std::move(first)));
    return factory->QueryInterface(iid, out);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

void syncLocalServerClasses(const std::vector<CLSID>& active) noexcept {
  try {
    // Starting an acceptor thread can throw as well as allocation, hence the broad handler.
    Publications::instance().sync(active);
  } catch (const std::exception&) {
    // A class that cannot be published is not reachable from other processes; its
    // in-process registration stands.
  }
}

void setLocalServerStartTimeout(unsigned milliseconds) noexcept { startTimeoutMs = milliseconds; }

// Starts the class's server without connecting to it and returns once it is spawned, not once it
// is ready. `pid` stays 0 unless this call started the process.
HRESULT startLocalServer(REFCLSID clsid, const std::function<bool()>& running, int& pid) noexcept {
  pid = 0;
  try {
    const std::optional<std::wstring> command = localServerCommand(clsid);
    if (!command) return REGDB_E_CLASSNOTREG;
    const localSocket::StartLock lock(clsid, startTimeoutMs.load());
    if (!lock.held()) return CO_E_SERVER_EXEC_FAILURE;
    // Asked under the start lock, so a server that another starter has just brought up is noticed
    // and not started twice.
    if (running()) return S_OK;
    const std::vector<std::string> words = parseCommand(*command);
    pid_t started = -1;
    if (words.empty() || !spawn(words, started, true)) return CO_E_SERVER_EXEC_FAILURE;
    pid = started;
    return S_OK;
  } catch (const std::exception&) {
    return E_OUTOFMEMORY;
  }
}
