#pragma once
// Which client watcher an object's aggregated external connection belongs to, found by
// a strong connection that is released again at once.

#include <gtest/gtest.h>

#include <optional>

#include "comsupport/ClientWatcher.h"
#include "platform/com/ComPtr.h"

namespace vesk::testing {

enum class ConnectionKind { DataObjects, ServerObjects };

// The kind of the object's external connection, none when it answers no
// IExternalConnection or its connection registers with neither watcher.
inline std::optional<ConnectionKind> connectionKind(IUnknown* object) {
  ComPtr<IExternalConnection> face;
  if (FAILED(object->QueryInterface(IID_IExternalConnection, face.putVoid()))) return std::nullopt;
  std::optional<ConnectionKind> kind;
  EXPECT_EQ(face->AddConnection(EXTCONN_STRONG, 0), 1u);
  if (auto* data = dynamic_cast<CExternalConnection<true>*>(face.get());
      data != nullptr && detail::ClientWatcher<true>::instance().isRegistered(data)) {
    kind = ConnectionKind::DataObjects;
  } else if (auto* server = dynamic_cast<CExternalConnection<false>*>(face.get());
             server != nullptr && detail::ClientWatcher<false>::instance().isRegistered(server)) {
    kind = ConnectionKind::ServerObjects;
  }
  EXPECT_EQ(face->ReleaseConnection(EXTCONN_STRONG, 0, FALSE), 0u);
  return kind;
}

}  // namespace vesk::testing
