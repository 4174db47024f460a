// A program that sends and goes at once, for the tests of a peer whose end
// follows its last packet closely:
//
//   qvsender_child COUNT[xBYTES] ENDING WORDS...
//
// It opens its link from WORDS (a launched program: from the words its
// launch appended), connects, puts COUNT packets ReturnPacket[i] for i from
// 0, flushing each, and then ends by ENDING: "close" (RVClose and
// RVDeinitialize, then returns 0), "exit" (exit without closing),
// "exitunread" (exit without closing once bytes of its host wait unread on
// one of its sockets, after 20 s at most), "kill" (SIGKILL to itself). With xBYTES (as in 8x300000) packet i is instead
// ReturnPacket[a byte string of BYTES bytes], byte j being
// qvsender::ByteOf(i, j). Exit status 2 for bad words, 3 when the link did
// not open, 4 when it did not connect, 5 when a put or flush failed.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "quorvane.h"
#include "tests/device/qvsenderbytes.h"

namespace {

bool PutPacket(QVLink* link, int i, long bytes) {
  if (RVPutFunction(link, "ReturnPacket", 1) == 0) return false;
  if (bytes < 0) return RVPutInteger32(link, i) != 0;
  std::vector<unsigned char> text(static_cast<size_t>(bytes));
  for (size_t j = 0; j < text.size(); ++j) text[j] = qvsender::ByteOf(i, j);
  return RVPutByteString(link, text.data(), bytes) != 0;
}

// Waits until one of the process's sockets has bytes to read, reading none.
void AwaitUnreadInput() {
  constexpr int kLongestWaitMilliseconds = 20000;
  std::vector<pollfd> sockets;
  DIR* folder = opendir("/proc/self/fd");
  if (folder == nullptr) return;
  while (const dirent* entry = readdir(folder)) {
    const int fd = std::atoi(entry->d_name);
    struct stat about {};
    if (fd != dirfd(folder) && fstat(fd, &about) == 0 && S_ISSOCK(about.st_mode)) sockets.push_back({fd, POLLIN, 0});
  }
  closedir(folder);
  poll(sockets.data(), sockets.size(), kLongestWaitMilliseconds);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  char* sized = nullptr;
  const int count = static_cast<int>(std::strtol(argv[1], &sized, 10));
  const long bytes = *sized == 'x' ? std::strtol(sized + 1, nullptr, 10) : -1;
  const std::string ending = argv[2];
  if (ending != "close" && ending != "exit" && ending != "exitunread" && ending != "kill") return 2;
  RVEnvironment* environment = RVInitialize(nullptr);
  if (environment == nullptr) return 3;
  // The program's name, then the link's words.
  argv[2] = argv[0];
  int error = 0;
  QVLink* link = RVOpenArgcArgv(environment, argc - 2, argv + 2, &error);
  if (link == nullptr) return 3;
  if (RVConnect(link) == 0) return 4;
  for (int i = 0; i < count; ++i) {
    if (!PutPacket(link, i, bytes) || RVEndPacket(link) == 0 || RVFlush(link) == 0) return 5;
  }
  if (ending == "exitunread") AwaitUnreadInput();
  if (ending == "exit" || ending == "exitunread") exit(0);
  if (ending == "kill") raise(SIGKILL);
  RVClose(link);
  RVDeinitialize(environment);
  return 0;
}
