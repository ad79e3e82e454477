/*
 * Runs one accepting thread and one thread for each client session. start and resume open the
 * socket through listen, suspend and stop end the accepting through stopAccepting, and
 * acceptClients hands each connection to serve, which answers commands until the client goes.
 * Where both locks are needed, stateMutex_ is taken before mutex_; session threads take neither.
 */
#include "dbserver/storeprovider/StoreProviderServer.h"

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>

#include "dbserver/storeprovider/StoreProviderSession.h"
#include "platform/com/Apartment.h"
#include "platform/com/ComModule.h"
#include "platform/com/LocalSocket.h"
#include "platform/lasterror.h"
#include "platform/storeprovider/BackendActivation.h"
#include "platform/winerror.h"

HRESULT StoreProviderServer::listen() {
  if (!listener_.open()) {
    if (errno == EADDRINUSE) return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
    return HRESULT_FROM_WIN32(win32ErrorFromErrno(errno));
  }
  acceptor_ = std::thread([this] { acceptClients(); });
  return S_OK;
}

// Must be called without mutex_: the acceptor may be waiting for it in acceptClients, and the join
// would then never end. The socket is closed only after the join, when accept no longer uses it.
void StoreProviderServer::stopAccepting() noexcept {
  if (!acceptor_.joinable()) return;
  listener_.wake();
  acceptor_.join();
  // Connections waiting to be taken are closed with it.
  listener_.close();
}

HRESULT StoreProviderServer::start() {
  std::lock_guard state(stateMutex_);
  const HRESULT hr = listen();
  started_ = SUCCEEDED(hr);
  return hr;
}

void StoreProviderServer::suspend() noexcept {
  std::lock_guard state(stateMutex_);
  if (!started_) return;
  {
    std::lock_guard guard(mutex_);
    if (suspended_ || stopping_) return;
    // Set before the acceptor is woken, so that a connection it has just accepted is turned away.
    suspended_ = true;
  }
  stopAccepting();
}

HRESULT StoreProviderServer::resume() {
  std::lock_guard state(stateMutex_);
  {
    std::lock_guard guard(mutex_);
    if (!started_ || !suspended_ || stopping_) return S_OK;
  }
  const HRESULT hr = listen();
  if (FAILED(hr)) return hr;
  std::lock_guard guard(mutex_);
  suspended_ = false;
  return S_OK;
}

void StoreProviderServer::stop() noexcept {
  std::lock_guard state(stateMutex_);
  if (!started_) return;
  started_ = false;
  {
    std::lock_guard guard(mutex_);
    stopping_ = true;
    // Ends the blocking reads of idle sessions; without it the joins below would wait until the
    // clients leave by themselves.
    for (Client& client : clients_) client.socket.shutdown();
  }
  stopAccepting();
  // No new client arrives now.
  for (Client& client : clients_) {
    if (client.thread.joinable()) client.thread.join();
  }
  clients_.clear();
}

void StoreProviderServer::acceptClients() {
  for (;;) {
    storeProvider::LineSocket socket = listener_.accept();
    if (!socket) return;
    if (!localSocket::peerIsSameUser(socket.get())) continue;
    std::lock_guard guard(mutex_);
    // A connection the suspend came before is closed without the greeting.
    if (stopping_ || suspended_) return;
    // Sessions that have ended leave their entries until they are joined here.
    for (auto it = clients_.begin(); it != clients_.end();) {
      if (it->done) {
        it->thread.join();
        it = clients_.erase(it);
      } else {
        ++it;
      }
    }
    // A list keeps this reference valid for the session's thread while other entries are erased.
    Client& client = clients_.emplace_back();
    client.socket = std::move(socket);
    // The session's module lock, given back as its thread ends.
    ComModule::lock();
    // When the thread cannot start, serve never runs, so the lock must be given back here.
    try {
      client.thread = std::thread([&client] { serve(client); });
    } catch (const std::system_error&) {
      clients_.pop_back();
      ComModule::unlock();
    }
  }
}

void StoreProviderServer::serve(Client& client) {
  const HRESULT initialized = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (client.socket.writeLine(storeProvider::kGreeting)) {
    // Lives only in this block, so its COM objects are released before CoUninitialize and before
    // the module lock is given up.
    StoreProviderSession session(storeProvider::peerProcessId(client.socket.get()));
    bool overlong = false;
    while (const auto line = client.socket.readLine(&overlong)) {
      StoreProviderSession::Answer answer;
      bool goOn = true;
      if (overlong) {
        answer = StoreProviderSession::refuse(
            "a line over " + std::to_string(storeProvider::kLineLimit) +
            " bytes was dropped: longer values go raw (vesk-client's fromfile sends them)");
      } else {
        // "#value N ...": the N bytes of the command's value follow the line.
        const storeProvider::Frame frame = storeProvider::readFrame(*line);
        std::string value;
        // The bytes are taken before the frame's problem is looked at, so that they are not read
        // as the next command.
        if (frame.valueLength && !client.socket.readBytes(*frame.valueLength, value)) break;
        if (!frame.problem.empty()) {
          answer = StoreProviderSession::refuse(frame.problem);
          goOn = !frame.lost;
        } else {
          answer = session.execute(frame.command, frame.valueLength ? &value : nullptr, frame.readRaw);
        }
      }
      bool written = true;
      for (const std::string& text : answer.lines) {
        written = written && client.socket.writeLine(text);
        if (written && text.rfind(storeProvider::kDataPrefix, 0) == 0) written = client.socket.writeBytes(answer.data);
      }
      if (!written || !goOn) break;
    }
  }
  // The client hears the end at once, not when the entry is joined at the next accept.
  client.socket.shutdown();
  if (SUCCEEDED(initialized)) CoUninitialize();
  // The last use of client: from here on the acceptor may join this thread and erase the entry.
  client.done = true;
  ComModule::unlock();
}
