#pragma once
// ProfileMaker's options: parsed from the command line, checked as a whole, printed
// (the password masked) and exported as the twelve properties of the product's message
// service. Texts stay in the code page of the command line (the user's locale, UTF-8).
// The password is overwritten in the argument memory before the arguments are read,
// and wiped from this object when it goes.

#include <string>

#include "platform/mapi/MapiStructs.h"
#include "tools/common/IMapiAllocator.h"

namespace profileMaker {

class Parameters {
 public:
  Parameters() = default;
  ~Parameters();
  Parameters(const Parameters&) = delete;
  Parameters& operator=(const Parameters&) = delete;

  // 1 for help alone, 2 for a rejected command line (its message printed), else 0.
  // argv[0] is the program.
  int parse(int argc, char** argv);
  // Applies one argument. Raises E_INVALIDARG after printing the message.
  void parseArgument(const std::string& argument);
  // Raises E_INVALIDARG after printing the message of the first failed check.
  void validate();
  void print() const;
  static void printUsage();

  // The profile name for index 0; for 1 and more the name, a dot and the index in three
  // digits ("%s.%03d").
  std::string getProfileName(int index = 0) const;

  // The twelve properties of the service in one block of the allocator, texts linked
  // to it; the caller frees the block.
  void exportConfiguration(ULONG& count, LPSPropValue& values, IMapiAllocator& allocator) const;

  bool quiet() const noexcept { return quiet_; }
  bool rename() const noexcept { return rename_; }
  bool setAsDefault() const noexcept { return setAsDefault_; }
  bool rewrite() const noexcept { return rewrite_; }

  [[noreturn]] static void invalidParameter(const std::string& text);
  [[noreturn]] static void missingParameter();
  [[noreturn]] static void extraParameter(const std::string& text);
  [[noreturn]] static void invalidRange(const std::string& text);

 private:
  std::string profileName_;
  std::string host_;
  bool spa_ = false;
  std::string userName_;
  std::string password_;
  bool savePassword_ = true;
  bool ssl_ = true;
  int httpPort_ = 80;
  int httpsPort_ = 443;
  int timeLimit_ = 180;
  bool compression_ = true;
  int port_ = -1;
  bool quiet_ = false;
  bool rename_ = false;
  bool setAsDefault_ = true;
  bool offline_ = false;
  bool rewrite_ = false;
  std::string copyProfile_;
  int perDomain_ = 0;
  bool perDomainGiven_ = false;
};

}  // namespace profileMaker
