// ProfileMaker: creates a MAPI profile with the product's message service.

#include <cstdio>

#include "tools/profilemaker/ProfileMakerMain.h"

int main(int argc, char** argv) {
  const int status = profileMaker::exitStatus(profileMaker::run(argc, argv));
  std::fflush(stdout);
  return status;
}
