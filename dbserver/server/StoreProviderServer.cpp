/*
 * Accepts clients on one thread and answers each on a thread of its own, which reads a line, runs
 * it in a session and writes the answer back. mutex_ guards the client list and stopping_, while a
 * client's thread touches just its own entry and reports its end through done. Ended entries are
 * joined at the next accept or by stop(), which shuts the sockets down, wakes the acceptor and
 * then joins.
 */
#include "dbserver/server/StoreProviderServer.h"

#include <cerrno>
#include <optional>
#include <string>

#include "dbserver/server/StoreProviderSession.h"
#include "platform/com/Apartment.h"
#include "platform/com/LocalSocket.h"
#include "platform/lasterror.h"
#include "platform/winerror.h"

HRESULT StoreProviderServer::start() {
  if (!listener_.open()) {
    if (errno == EADDRINUSE) return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
    return HRESULT_FROM_WIN32(win32ErrorFromErrno(errno));
  }
  acceptor_ = std::thread([this] { acceptClients(); });
  return S_OK;
}

void StoreProviderServer::stop() noexcept {
  if (!acceptor_.joinable()) return;
  {
    // The lock ends before the join below: acceptClients() may be waiting for mutex_, and joining
    // it with the lock held would deadlock.
    std::lock_guard guard(mutex_);
    stopping_ = true;
    for (Client& client : clients_) client.socket.shutdown();
  }
  listener_.wake();
  acceptor_.join();
  // No new client arrives now.
  for (Client& client : clients_) {
    if (client.thread.joinable()) client.thread.join();
  }
  clients_.clear();
  listener_.close();
}

void StoreProviderServer::acceptClients() {
  for (;;) {
    storeProvider::LineSocket socket = listener_.accept();
    if (!socket) return;
    if (!localSocket::peerIsSameUser(socket.get())) continue;
    std::lock_guard guard(mutex_);
    // stop() has already gone through the list, so a client added now would not have its socket
    // shut down.
    if (stopping_) return;
    // Sessions that have ended leave their entries until they are joined here.
    for (auto it = clients_.begin(); it != clients_.end();) {
      if (it->done) {
        it->thread.join();
        it = clients_.erase(it);
      } else {
        ++it;
      }
    }
    // A list keeps its elements in place, so the reference the thread holds stays valid while
    // other entries come and go.
    Client& client = clients_.emplace_back();
    client.socket = std::move(socket);
    client.thread = std::thread([&client] { serve(client); });
  }
}

void StoreProviderServer::serve(Client& client) {
  const HRESULT initialized = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  {
    // The inner block destroys the session, and so releases its COM objects, before
    // CoUninitialize().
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
        // The value is read even when the frame has a problem, so its bytes are not taken for the
        // next command.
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
  client.done = true;
}
