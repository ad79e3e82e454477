#pragma once
// The migration library of the maker, StoreMigrator, as the backend uses it:
// createMigrator gives a migration object, which takes the parameter record of one
// profile and then converts that profile's older cache, answering an outcome (1 and 2
// are the ones the backend acts on). The logger is taken by a forward declaration, so
// that this layer needs none of the logging headers.

#include <boost/shared_ptr.hpp>
#include <string>

#include "platform/com/Unknown.h"
#include "platform/hresults.h"

class ILogger;

namespace StoreMigrator {

// Owned by the caller for the duration of the call it is given to.
struct MigrationParameters {
  std::string serverAddress;  // in the ANSI code page
  std::wstring profileName;
  boost::shared_ptr<ILogger> logger;
};

VESK_DEFINE_IID(IID_IMigrationObject, 0x284D56DD, 0x3E01, 0x4C8F, 0xB6, 0xAE, 0xF0, 0xD5, 0x63, 0xFE, 0xC3, 0x3E);

struct IMigrationObject : IUnknown {
  static constexpr const IID& iid() noexcept { return IID_IMigrationObject; }

  virtual HRESULT setParameters(const MigrationParameters* parameters) = 0;
  // May raise a standard exception.
  virtual int migrate() = 0;

 protected:
  ~IMigrationObject() = default;
};

// A new migration object with a reference for the caller; E_POINTER without out.
HRESULT createMigrator(IMigrationObject** out);

}  // namespace StoreMigrator
