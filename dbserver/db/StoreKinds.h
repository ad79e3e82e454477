#pragma once
// The three kinds of message store (1 primary mailbox, 2 public folders, 3 another
// user's mailbox) and their fixed GUIDs: the provider GUID of our own that the
// databases keep for a store, and the MAPI provider GUID recorded as its MDB provider,
// from our own set or from the standard set the mail client knows. The registry value
// "UseStandardGuids" under the product key chooses the set. Any other kind has the null
// GUID everywhere.

#include "common/Guid.h"

// The provider GUID of the kind.
Guid storeProviderGuid(int kind);

// The MAPI provider GUID of the kind: mode 1 the standard set, mode 2 the set that
// "UseStandardGuids" chooses (read on every call), any other mode our own set.
Guid selectStoreGuid(int kind, int mode);

// 1, 2 or 3 for a kind's provider GUID, else 0.
int storeKindOfGuid(const Guid& guid);
bool isStoreProviderGuid(const Guid& guid, int kind);

// The provider GUID of the kind whose own or standard MAPI provider GUID is the given
// one, else the null GUID.
Guid providerGuidOfMapiGuid(const Guid& guid);
