// The program listening by hand, ended by a signal before any host came: it
// closes its link first, so neither its shared memory nor its sync files stay
// behind, and it still ends killed by that signal.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "quorvane.h"
#include "support/qvtest.h"
#include "tests/application/qvprogramprocess.h"
#include "utilities/platform/qvsharedmemoryname.h"
#include "utilities/qvsyncobject.h"

namespace {

using namespace std::chrono_literals;

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::string ShmPath(const std::string& name) {
  return "/dev/shm" + Quorvane::ToStdString(Quorvane::platform::PosixSharedMemoryName(
                          Quorvane::makeIPCName(Quorvane::ToQVString(name))));
}

struct Case {
  const char* device;  // the words that choose it; empty for the default device
  int signal;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << (*c.device != '\0' ? c.device : "default device") << ", signal " << c.signal;
}

class SignalEndsListener : public ::testing::TestWithParam<Case> {};

TEST_P(SignalEndsListener, RemovesTheLinksSharedMemoryAndSyncFilesThenEndsByTheSignal) {
  const Case c = GetParam();
  std::string folder = qvtest::PrivateRoot() + "/listenerXXXXXX";
  ASSERT_NE(mkdtemp(folder.data()), nullptr);
  const std::string sync = folder + "/org.quorvane.sync";
  const std::string name = "sigend" + std::to_string(getpid()) + "x" + std::to_string(c.signal);
  std::vector<std::string> words{"-linkmode", "listen", "-linkname", name};
  if (*c.device != '\0') words.insert(words.end(), {"-linkprotocol", c.device});

  qvtest::ProgramProcess listener(words, folder);
  ASSERT_GT(listener.pid(), 0);
  // It listens once its segment and the segment's record are there.
  const std::string record = sync + "/qvshm-" + name + ".rec";
  ASSERT_TRUE(qvtest::WaitUntil([&] { return Exists(record) && Exists(ShmPath(name)); }))
      << "the listener did not make its link";

  ASSERT_EQ(kill(listener.pid(), c.signal), 0);
  const int status = listener.Reap();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << "wait status " << status;
  EXPECT_FALSE(Exists(ShmPath(name))) << "the segment stayed";
  EXPECT_EQ(qvtest::FolderEntries(sync), std::vector<std::string>{}) << "sync files stayed";
  if (Exists(ShmPath(name))) unlink(ShmPath(name).c_str());
  qvtest::RemoveTree(folder);
}

// Once a host has connected, the signal closes the link: the host reads that
// the program closed it (11), not that the link was lost, and the program
// still ends killed by the signal, its shared memory and sync files gone.
TEST_P(SignalEndsListener, ClosesTheLinkToAConnectedHostThenEndsByTheSignal) {
  const Case c = GetParam();
  const std::string folder = qvtest::PrivateRoot();  // the host's own, which the two must share
  const std::string name = "sigserve" + std::to_string(getpid()) + "x" + std::to_string(c.signal);
  std::string protocol = *c.device != '\0' ? std::string(" -linkprotocol ") + c.device : "";
  std::vector<std::string> words{"-linkmode", "listen", "-linkname", name};
  if (*c.device != '\0') words.insert(words.end(), {"-linkprotocol", c.device});
  qvtest::ProgramProcess listener(words, folder);
  ASSERT_GT(listener.pid(), 0);

  RVEnvironment* environment = RVInitialize(nullptr);
  ASSERT_NE(environment, nullptr);
  int error = 0;
  const std::string command = "-linkmode connect -linkname " + name + protocol;
  QVLink* host = RVOpenString(environment, command.c_str(), &error);
  ASSERT_NE(host, nullptr) << error;
  ASSERT_EQ(RVActivate(host), 1) << RVError(host);
  // The definition, DefineExternal[...] and End, is what the program sends.
  ASSERT_EQ(RVTransferExpression(nullptr, host), 1) << RVError(host);
  ASSERT_EQ(RVTransferExpression(nullptr, host), 1) << RVError(host);

  ASSERT_EQ(kill(listener.pid(), c.signal), 0);
  EXPECT_EQ(RVNextPacket(host), 0);
  EXPECT_EQ(RVError(host), 11) << "the program closed the link";
  const int status = listener.Reap();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << "wait status " << status;
  RVClose(host);
  RVDeinitialize(environment);
  EXPECT_FALSE(Exists(ShmPath(name))) << "the segment stayed";
  for (const std::string& entry : qvtest::FolderEntries(folder + "/org.quorvane.sync")) {
    EXPECT_EQ(entry.find(name), std::string::npos) << entry << " stayed";
  }
  if (Exists(ShmPath(name))) unlink(ShmPath(name).c_str());
}

INSTANTIATE_TEST_SUITE_P(
    EachSignal, SignalEndsListener,
    ::testing::Values(Case{"SharedMemory", SIGINT}, Case{"SharedMemory", SIGTERM}, Case{"SharedMemory", SIGHUP},
                      Case{"", SIGINT}, Case{"", SIGTERM}, Case{"", SIGHUP}),
    [](const ::testing::TestParamInfo<Case>& param) {
      const std::string device = *param.param.device != '\0' ? param.param.device : "DefaultDevice";
      return device + (param.param.signal == SIGINT ? "Interrupt" : param.param.signal == SIGTERM ? "Terminate" : "HangUp");
    });

}  // namespace
