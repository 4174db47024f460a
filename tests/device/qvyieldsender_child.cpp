// The peer of the yield-stop tests:
//
//   qvyieldsender_child MODE WORDS...
//
// It opens its link from WORDS (a launched program: from the words its
// launch appended), connects and does what MODE says
// (qvyieldpattern::RunPeer): send packets of a kind of value and wait for
// its host's answer, read the host's flushed packets and check them, or
// read nothing until its gate opens. Exit status 0; 2 for bad words, 3 when
// the link did not open, 4 when it did not connect, 5 when its part went
// wrong (said on its standard error).
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "quorvane.h"
#include "tests/device/qvyieldpattern.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  alarm(120);  // never outlives a host that went
  const std::string mode = argv[1];
  RVEnvironment* environment = RVInitialize(nullptr);
  if (environment == nullptr) return 3;
  argv[1] = argv[0];  // the program's name, then the link's words
  int error = 0;
  QVLink* link = RVOpenArgcArgv(environment, argc - 1, argv + 1, &error);
  if (link == nullptr) return 3;
  if (RVConnect(link) == 0) return 4;
  const std::string outcome = qvyieldpattern::RunPeer(link, mode);
  if (!outcome.empty()) fprintf(stderr, "qvyieldsender_child %s: %s\n", mode.c_str(), outcome.c_str());
  RVClose(link);
  RVDeinitialize(environment);
  return outcome.empty() ? 0 : 5;
}
