#pragma once
// The connection's configuration as the store provider builds it from the MAPI profile:
// read through the MAPI library (the substitute beside the programs, found by the MAPI
// library locator) from the profile's first "TALVOMBF" message service, whose section
// gives the service number, whose store provider's section gives the data key, and
// whose product section holds the twelve properties the profile maker writes.
//
// The fields, as the session's "set" commands name them:
//   profile       the data key (the name of the profile's cache and data folder)
//   mailprofile   the MAPI profile's name
//   host          0x660C001E
//   user          0x661A001E
//   settingtext   0x670E001F, the user name as UTF-16
//   password      0x67F1001E without its leading EF BB BF
//   keeppassword  0x670D000B
//   secure        0x6705000B (SSL)
//   port          the HTTPS port 0x67010003 with SSL, else the HTTP port 0x67000003
//   setting1      flags: 0x1 secure password authentication 0x6706000B, 0x2 compression
//                 0x6709000B, 0x4 offline 0x670B000B
//   setting2      the time limit 0x67070003
//   setting3      the port not in use (HTTP with SSL, else HTTPS)
//   type          0 (a profile of the mail client)
//   service       the service number

#include <string>
#include <utility>
#include <vector>

namespace storeProvider {

struct ProfileField {
  std::string name;
  std::string value;
  bool secret = false;  // never printed
};

// The fields in the order above. Raises std::runtime_error with a text that names the
// step (and the HRESULT) when the profile cannot be read or lacks one of the properties.
std::vector<ProfileField> readProfileConfiguration(const std::string& profileName);

}  // namespace storeProvider
