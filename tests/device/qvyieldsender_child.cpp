// The sender of the yield-stop tests:
//
//   qvyieldsender_child KIND WORDS...
//
// It opens its link from WORDS (a launched program: from the words its
// launch appended), connects, sends the packets of KIND
// (qvyieldpattern::SendAll), then waits for its host's answer and closes. Exit status 0; 2 for bad
// words, 3 when the link did not open, 4 when it did not connect, 5 when a
// put or flush failed, 6 when the host's answer did not come.
#include <unistd.h>

#include <string>

#include "quorvane.h"
#include "tests/device/qvyieldpattern.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  alarm(120);  // never outlives a host that went
  const std::string kind = argv[1];
  RVEnvironment* environment = RVInitialize(nullptr);
  if (environment == nullptr) return 3;
  argv[1] = argv[0];  // the program's name, then the link's words
  int error = 0;
  QVLink* link = RVOpenArgcArgv(environment, argc - 1, argv + 1, &error);
  if (link == nullptr) return 3;
  if (RVConnect(link) == 0) return 4;
  const int failed = qvyieldpattern::SendAll(link, kind);
  const bool answered = failed == 0 && RVNextPacket(link) != 0;
  RVClose(link);
  RVDeinitialize(environment);
  return failed == 0 ? (answered ? 0 : 6) : 5;
}
