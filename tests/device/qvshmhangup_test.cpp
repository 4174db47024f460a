// A hang-up reaching a host that makes and destroys SharedMemory links. The
// library's handler may run on any thread, while another makes or destroys
// a link: it removes the links' segments from the system and must not crash
// the host. Each host is a child process of its own.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "quorvane.h"
#include "support/qvtest.h"
#include "utilities/platform/qvsharedmemoryname.h"
#include "utilities/qvsyncobject.h"

namespace {

using namespace std::chrono_literals;

std::string ShmPath(const std::string& name) {
  return "/dev/shm" + Quorvane::ToStdString(Quorvane::platform::PosixSharedMemoryName(
                          Quorvane::makeIPCName(Quorvane::ToQVString(name))));
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// A host that opens and closes links in a loop on one thread, the hang-up
// landing wherever it does (the handler may even run while the thread makes
// or destroys a link): it ends by the hang-up, never by a fault.
TEST(SharedMemoryHangUp, AHostOpeningAndClosingLinksEndsByTheHangUpNeverByAFault) {
  constexpr int kHosts = 24;
  const std::string prefix = "hup" + std::to_string(getpid()) + "h";
  for (int host = 0; host < kHosts; ++host) {
    SCOPED_TRACE("host " + std::to_string(host));
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(ready[0]);
      RVEnvironment* environment = RVInitialize(nullptr);
      if (environment == nullptr) _exit(10);
      for (long round = 0;; ++round) {
        const std::string open = "-linkmode listen -linkprotocol SharedMemory -linkname " + prefix +
                                 std::to_string(host) + "x" + std::to_string(round % 4);
        int error = 0;
        QVLink* link = RVOpenString(environment, open.c_str(), &error);
        if (link == nullptr) _exit(11);
        if (round == 8) (void)!write(ready[1], "r", 1);
        RVClose(link);
      }
    }
    close(ready[1]);
    char byte = 0;
    const bool looping = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    kill(child, SIGHUP);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(looping) << "the host did not get going: status " << status;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP) << "status " << status;
  }
  // The sync files a host killed midway leaves, the next environment on the
  // folder takes away. (A segment caught between its making and its record
  // is known to nobody, and stays.)
  RVDeinitialize(RVInitialize(nullptr));
  for (const std::string& entry : qvtest::FolderEntries(qvtest::PrivateRoot() + "/org.quorvane.sync")) {
    EXPECT_EQ(entry.find(prefix), std::string::npos) << entry << " stayed";
  }
  for (int host = 0; host < kHosts; ++host) {
    for (int i = 0; i < 4; ++i) {
      const std::string name = prefix + std::to_string(host) + "x" + std::to_string(i);
      if (Exists(ShmPath(name))) unlink(ShmPath(name).c_str());
    }
  }
}

}  // namespace
