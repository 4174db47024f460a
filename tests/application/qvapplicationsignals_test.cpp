// The program listening by hand, ended by a signal before any host came: it
// closes its link first, so neither its shared memory nor its sync files stay
// behind, and it still ends killed by that signal; a repeat of the signal on
// the heels of the first (`timeout` signals the program and then its group)
// lets that close finish, and one that finds the close stuck still ends the
// program.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "quorvane.h"
#include "support/qvdescriptorpassing.h"
#include "support/qvtest.h"
#include "tests/application/qvprogramprocess.h"
#include "tests/application/qvprogramstate.h"
#include "tests/device/qvcallholds.h"
#include "utilities/platform/qvsharedmemoryname.h"
#include "utilities/qvsyncobject.h"

namespace {

using Clock = std::chrono::steady_clock;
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

struct Twice {
  const char* name;
  const char* device;  // the words that choose it; empty for the default device
  int first;
  int second;
};

void PrintTo(const Twice& c, std::ostream* os) {
  *os << c.name << ", signals " << c.first << " then " << c.second;
}

class SignalledTwiceListener : public ::testing::TestWithParam<Twice> {};

// The second signal comes as soon as the program's signal thread has taken
// the first, while its main thread closes the link (or has yet to see that
// it must): it finds the close under way and lets it finish. The program
// ends killed by one of the two, and nothing of its link stays behind,
// without any other environment sweeping the folder.
TEST_P(SignalledTwiceListener, ARepeatWhileItClosesItsLinkLeavesNothing) {
  const Twice c = GetParam();
  constexpr int kRounds = 4;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string folder = qvtest::PrivateRoot() + "/twiceXXXXXX";
    ASSERT_NE(mkdtemp(folder.data()), nullptr);
    const std::string sync = folder + "/org.quorvane.sync";
    const std::string name = "sigtwice" + std::to_string(getpid()) + c.name + std::to_string(round);
    std::vector<std::string> words{"-linkmode", "listen", "-linkname", name};
    if (*c.device != '\0') words.insert(words.end(), {"-linkprotocol", c.device});

    qvtest::ProgramProcess listener(words, folder);
    ASSERT_GT(listener.pid(), 0);
    const std::string record = sync + "/qvshm-" + name + ".rec";
    ASSERT_TRUE(qvtest::WaitUntil([&] { return Exists(record) && Exists(ShmPath(name)); }))
        << "the listener did not make its link";

    ASSERT_EQ(kill(listener.pid(), c.first), 0);
    // Two of a kind sent together would merge into one.
    ASSERT_TRUE(qvtest::WaitUntil([&] { return !qvtest::SignalWaiting(listener.pid(), c.first); }));
    ASSERT_EQ(kill(listener.pid(), c.second), 0);
    const int status = listener.Reap();
    EXPECT_TRUE(WIFSIGNALED(status) && (WTERMSIG(status) == c.first || WTERMSIG(status) == c.second))
        << "wait status " << status;
    EXPECT_FALSE(Exists(ShmPath(name))) << "the segment stayed";
    EXPECT_EQ(qvtest::FolderEntries(sync), std::vector<std::string>{}) << "sync files stayed";
    if (Exists(ShmPath(name))) unlink(ShmPath(name).c_str());
    qvtest::RemoveTree(folder);
  }
}

INSTANTIATE_TEST_SUITE_P(EachDevice, SignalledTwiceListener,
                         ::testing::Values(Twice{"SharedMemoryTerminateTwice", "SharedMemory", SIGTERM, SIGTERM},
                                           Twice{"DefaultDeviceTerminateTwice", "", SIGTERM, SIGTERM},
                                           Twice{"SharedMemoryInterruptTwice", "SharedMemory", SIGINT, SIGINT},
                                           Twice{"DefaultDeviceHangUpThenTerminate", "", SIGHUP, SIGTERM}),
                         [](const ::testing::TestParamInfo<Twice>& param) { return std::string(param.param.name); });

// The program listening with its sync folder of its own, under a filter that
// hands its removals of files (unlink) to this process, which may hold them:
// its close then waits there for as long as this side wants.
class HeldListener {
 public:
  static constexpr int kRefused = 77;

  HeldListener(const std::string& folder, const std::vector<std::string>& words) {
    std::vector<std::string> texts{QV_BINARY_DIR "/application/quorvane-algorithm3"};
    texts.insert(texts.end(), words.begin(), words.end());
    std::vector<char*> argv;
    for (std::string& t : texts) argv.push_back(t.data());
    argv.push_back(nullptr);
    std::vector<std::string> settings{"QUORVANE_TMPDIR=" + folder};
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string(*e).rfind("QUORVANE_TMPDIR=", 0) != 0) settings.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (std::string& e : settings) envp.push_back(e.data());
    envp.push_back(nullptr);
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // As a user starts it: the three signals at their defaults, none blocked.
      for (int number : {SIGINT, SIGTERM, SIGHUP}) signal(number, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      const int quiet = open("/dev/null", O_RDWR);
      for (int fd : {0, 1, 2}) dup2(quiet, fd);
      const int listener = qvtest::InstallCallFilter({qvtest::HeldCall::unlink});
      if (listener < 0) _exit(kRefused);
      if (!qvtest::SendDescriptor(ends[1], listener)) _exit(2);
      close(listener);
      execve(argv[0], argv.data(), envp.data());
      _exit(3);
    }
    close(ends[1]);
    const int listener = pid_ > 0 ? qvtest::ReceiveDescriptor(ends[0]) : -1;
    close(ends[0]);
    if (listener >= 0) calls_.emplace(listener, pid_);
  }
  ~HeldListener() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Reap(60s);
    }
    calls_.reset();
  }
  HeldListener(const HeldListener&) = delete;
  HeldListener& operator=(const HeldListener&) = delete;

  pid_t pid() const { return pid_; }
  // Without a supervisor: the kernel refused the filter, or the start failed.
  qvtest::CallSupervisor* calls() { return calls_ ? &*calls_ : nullptr; }
  bool refusedQ() {
    if (calls_ || pid_ <= 0) return false;
    const int status = Reap(60s);
    return WIFEXITED(status) && WEXITSTATUS(status) == kRefused;
  }
  // The wait status once it has ended, each removal it asks for let go
  // meanwhile when letRemovalsGo; -1 when it has not ended within the time.
  int Reap(std::chrono::milliseconds within, bool letRemovalsGo = false) {
    const auto deadline = Clock::now() + within;
    for (;;) {
      int status = 0;
      const pid_t got = waitpid(pid_, &status, WNOHANG);
      if (got == pid_) {
        pid_ = 0;
        return status;
      }
      if ((got < 0 && errno != EINTR) || Clock::now() >= deadline) return -1;
      // The supervisor's wait for its next call is the pause between looks.
      const std::optional<qvtest::Held> removal =
          calls_ ? calls_->Await(qvtest::HeldCall::unlink, 0, 10ms) : std::nullopt;
      if (removal && letRemovalsGo) calls_->Let(*removal);
    }
  }

 private:
  pid_t pid_ = -1;
  std::optional<qvtest::CallSupervisor> calls_;
};

struct HeldClose {
  const char* name;
  const char* device;  // the words that choose it; empty for the default device
  bool goesOn;         // the close goes on once the repeat is taken; else it stays stuck
};

void PrintTo(const HeldClose& c, std::ostream* os) { *os << c.name; }

class RepeatWhileTheCloseWaits : public ::testing::TestWithParam<HeldClose> {};

// SIGTERM, and the repeat once the close has begun (held at its first
// removal of a file) and the program's signal thread has taken it. A close
// that goes on then removes every file of the link, and the program still
// ends killed by SIGTERM; one that stays stuck is ended by the repeat all the
// same, long before the 10 s a close otherwise has.
TEST_P(RepeatWhileTheCloseWaits, TheCloseFinishesOrTheRepeatEndsTheProgram) {
  const HeldClose c = GetParam();
  std::string folder = qvtest::PrivateRoot() + "/heldXXXXXX";
  ASSERT_NE(mkdtemp(folder.data()), nullptr);
  const std::string sync = folder + "/org.quorvane.sync";
  const std::string name = "sigheld" + std::to_string(getpid()) + c.name;
  std::vector<std::string> words{"-linkmode", "listen", "-linkname", name};
  if (*c.device != '\0') words.insert(words.end(), {"-linkprotocol", c.device});
  {
    HeldListener listener(folder, words);
    if (listener.refusedQ()) GTEST_SKIP() << "the kernel refuses to hand system calls to a supervisor";
    ASSERT_NE(listener.calls(), nullptr) << "the program did not start under the filter";
    const std::string record = sync + "/qvshm-" + name + ".rec";
    ASSERT_TRUE(qvtest::WaitUntil([&] { return Exists(record) && Exists(ShmPath(name)); }))
        << "the listener did not make its link";

    listener.calls()->Hold(qvtest::HeldCall::unlink);
    ASSERT_EQ(kill(listener.pid(), SIGTERM), 0);
    const std::optional<qvtest::Held> removal = listener.calls()->Await(qvtest::HeldCall::unlink);
    ASSERT_TRUE(removal) << "the program removed no file";
    ASSERT_EQ(kill(listener.pid(), SIGTERM), 0);
    ASSERT_TRUE(qvtest::WaitUntil([&] { return !qvtest::SignalWaiting(listener.pid(), SIGTERM); }));
    const auto repeated = Clock::now();
    if (c.goesOn) listener.calls()->Let(*removal);
    const int status = listener.Reap(20s, c.goesOn);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - repeated);
    EXPECT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "wait status " << status;
    if (c.goesOn) {
      EXPECT_FALSE(Exists(ShmPath(name))) << "the segment stayed";
      EXPECT_EQ(qvtest::FolderEntries(sync), std::vector<std::string>{}) << "sync files stayed";
    } else {
      EXPECT_LT(took, 5000ms) << took.count() << " ms after the repeat";
    }
  }
  if (Exists(ShmPath(name))) unlink(ShmPath(name).c_str());
  qvtest::RemoveTree(folder);
}

INSTANTIATE_TEST_SUITE_P(EachDevice, RepeatWhileTheCloseWaits,
                         ::testing::Values(HeldClose{"SharedMemoryGoesOn", "SharedMemory", true},
                                           HeldClose{"DefaultDeviceGoesOn", "", true},
                                           HeldClose{"SharedMemoryStuck", "SharedMemory", false},
                                           HeldClose{"DefaultDeviceStuck", "", false}),
                         [](const ::testing::TestParamInfo<HeldClose>& param) {
                           return std::string(param.param.name);
                         });

INSTANTIATE_TEST_SUITE_P(
    EachSignal, SignalEndsListener,
    ::testing::Values(Case{"SharedMemory", SIGINT}, Case{"SharedMemory", SIGTERM}, Case{"SharedMemory", SIGHUP},
                      Case{"", SIGINT}, Case{"", SIGTERM}, Case{"", SIGHUP}),
    [](const ::testing::TestParamInfo<Case>& param) {
      const std::string device = *param.param.device != '\0' ? param.param.device : "DefaultDevice";
      return device + (param.param.signal == SIGINT ? "Interrupt" : param.param.signal == SIGTERM ? "Terminate" : "HangUp");
    });

}  // namespace
