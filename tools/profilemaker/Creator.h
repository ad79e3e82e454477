#pragma once
// ProfileMaker's work: a new MAPI profile with the product's message service,
// configured from the options, and the address book; then the profile is made the
// default one, or the mail client is asked to let the user pick a profile. A failure
// after the profile was created deletes it again. A profile that replaces an existing
// one (rewrite) is built under a name of its own and put in place only once it is
// complete, so that a failure leaves the existing profile as it was.

#include <string>

#include "platform/com/ComPtr.h"
#include "platform/mapi/MapiProfileInterfaces.h"
#include "tools/common/IMapiAllocator.h"
#include "tools/profilemaker/Parameters.h"

namespace profileMaker {

class Creator {
 public:
  // Makes the allocator over the lazily bound MAPI memory entry points.
  Creator();
  virtual ~Creator();
  Creator(const Creator&) = delete;
  Creator& operator=(const Creator&) = delete;

  // The whole work; name receives the name the profile was made under. Raises
  // HResultException.
  void execute(const Parameters& parameters, std::string& name);

  // name receives the name the profile was created under: the requested one, a
  // renamed one, or with rewrite, when the requested name exists, a name of its own
  // that the profile is built under.
  void createProfile(IProfAdmin& admin, const Parameters& parameters, std::string& name);
  void createVeskService(IMsgServiceAdmin& services, const Parameters& parameters);
  void createOutlookAddressBook(IMsgServiceAdmin& services, const Parameters& parameters);
  void setDefaultProfile(IProfAdmin& admin, const Parameters& parameters, const std::string& name);

 private:
  // Points the store provider's data key at the final name, then replaces the existing
  // profile by the one built under built; the existing one is kept aside until the new
  // one is in its place.
  void putInPlace(IProfAdmin& admin, IMsgServiceAdmin& services, const std::string& built, const std::string& final);
  void writeDataKey(IMsgServiceAdmin& services, const std::string& name);

  ComPtr<IMapiAllocator> allocator_;
  std::string replaces_;  // the existing profile a rewrite replaces; empty otherwise
  MAPIUID serviceUid_{};
};

}  // namespace profileMaker
