// How long a listener's RVConnect takes to answer that the link is lost when
// its connector was killed while it waited in its connect (this program run
// again as the connector, told apart by its first word), per device; beside
// it, the floor: the same connect with the connector alive, which succeeds.
// And how long a wait for activity on a connected link (RVWaitForLinkActivity,
// asleep: nothing comes) takes to return once its peer has been killed, from
// the moment SIGKILL is sent, per device side by side.
// And how long a launching link's RVConnect takes to answer that the link is
// lost once the program it launched has ended without attaching (a program
// that lives but never attaches, killed while the connect waits), from the
// moment SIGKILL is sent, per device; beside it, the floor: a parent that
// started the same program itself, blocked in waitpid.
// And the same when what the link launched is a wrapper that leaves a child
// holding the link (over Pipes its standard output is the link's pipe, which
// stays open after the wrapper's end), per device beside the same floor.
// And how long a launching link closed before its program attached takes
// until that program has ended, from the call of RVClose, per device; beside
// it, the same floor.
// One connect, wait or close per repetition; the median over the
// repetitions is the figure.
#include <benchmark/benchmark.h>
#include <limits.h>
#include <signal.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quorvane.h"
#include "support/qvconnectorchild.h"
#include "support/qvprivatenetwork.h"
#include "support/qvtest.h"
#include "tests/utilities/qvtestprocesses.h"

namespace {

constexpr char kConnectorWord[] = "--connector";
constexpr int kRepetitions = 15;
constexpr long kLinkLost = 1;

bool gPrivateNetwork = false;

std::string ConnectorCommand() {
  char path[PATH_MAX] = {};
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return std::string(path, n > 0 ? static_cast<size_t>(n) : 0) + " " + kConnectorWord;
}

// Ends a connect that would wait for ever, so that a fault shows as an error
// (once: the later repetitions of that row are skipped at once).
constexpr auto kGiveUpAfter = std::chrono::seconds(10);
std::chrono::steady_clock::time_point gGiveUpAt;
bool gGaveUp = false;
int UntilGiveUp(void*, QVYieldParams*) {
  if (std::chrono::steady_clock::now() < gGiveUpAt) return 0;
  gGaveUp = true;
  return 1;
}
std::set<std::string> gHung;

// Each repetition: an environment and a listening link of the kind with this
// program as its connector, handed to measure, which answers what went
// wrong ("" when nothing did). The first failure ends the row.
template <typename Measure>
void EachRepetition(benchmark::State& state, const qvtest::ListenerKind& kind, const std::string& row,
                    Measure&& measure) {
  if (kind.anyAddress && !gPrivateNetwork) {
    state.SkipWithError("no private network namespace: the listener would bind this machine's interfaces");
    return;
  }
  const std::string command = ConnectorCommand();
  for (auto _ : state) {
    RVEnvironment* environment = RVInitialize(nullptr);
    if (environment == nullptr) {
      state.SkipWithError("no environment");
      break;
    }
    std::string failure;
    {
      qvtest::ListenerWithConnector peer(environment, kind, command, qvtest::PrivateRoot());
      QVLink* link = peer.link();
      failure = link == nullptr ? peer.failure() : measure(peer, link);
      if (link != nullptr) RVClose(link);
    }
    RVDeinitialize(environment);
    if (!failure.empty()) {
      std::fprintf(stderr, "%s: %s\n", row.c_str(), failure.c_str());
      state.SkipWithError(failure.c_str());
      break;
    }
  }
}

void BM_ListenerConnect(benchmark::State& state, const char* kindName, bool killed) {
  const std::string row = std::string(kindName) + (killed ? " killed" : " alive");
  if (gHung.count(row) != 0) {
    state.SkipWithError("RVConnect did not answer before the yield function gave up");
    return;
  }
  EachRepetition(state, qvtest::ListenerKindNamed(kindName), row,
                 [&](qvtest::ListenerWithConnector& peer, QVLink* link) -> std::string {
                   if (killed && !peer.KillConnector()) return "the connector outlived SIGKILL";
                   gGiveUpAt = std::chrono::steady_clock::now() + kGiveUpAfter;
                   gGaveUp = false;
                   RVSetYieldFunction(link, &UntilGiveUp);
                   const auto start = std::chrono::steady_clock::now();
                   const int connected = RVConnect(link);
                   state.SetIterationTime(
                       std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
                   if (gGaveUp) {
                     gHung.insert(row);
                     return "RVConnect did not answer before the yield function gave up (the connector: " +
                            peer.told().stage + ")";
                   }
                   if (killed ? connected != 0 || RVError(link) != kLinkLost : connected != 1) {
                     return "RVConnect answered " + std::to_string(connected) + ", error " +
                            std::to_string(RVError(link));
                   }
                   return "";
                 });
}

// The peer is killed while this side sleeps in its wait: a little later than
// the wait began, so that it is asleep by then.
constexpr auto kKillAfter = std::chrono::milliseconds(30);

void BM_WaitWhenPeerKilled(benchmark::State& state, const char* kindName) {
  EachRepetition(state, qvtest::ListenerKindNamed(kindName), kindName,
                 [&](qvtest::ListenerWithConnector& peer, QVLink* link) -> std::string {
                   gGiveUpAt = std::chrono::steady_clock::now() + kGiveUpAfter;
                   if (RVSetYieldFunction(link, &UntilGiveUp) == 0 || RVConnect(link) != 1) {
                     return "RVConnect failed, error " + std::to_string(RVError(link));
                   }
                   RVSetYieldFunction(link, nullptr);
                   std::chrono::steady_clock::time_point sent;
                   bool killed = false;
                   std::thread killer([&] {
                     std::this_thread::sleep_for(kKillAfter);
                     sent = std::chrono::steady_clock::now();
                     killed = peer.KillConnector();
                   });
                   const int answer = RVWaitForLinkActivity(link);
                   const auto returned = std::chrono::steady_clock::now();
                   killer.join();
                   if (!killed) return "the connector outlived SIGKILL";
                   if (answer != 1 || returned < sent) {
                     return "the wait answered " + std::to_string(answer) + " before the peer was killed";
                   }
                   state.SetIterationTime(std::chrono::duration<double>(returned - sent).count());
                   return "";
                 });
}

// The launching link's open words per device; empty: the default device.
constexpr const char* kLaunchProtocols[] = {"", "SharedMemory", "TCP", "TCPIP", "Pipes"};

// A program that lives and never attaches: the command's link words are left
// unread.
std::string NeverAttachingProgram() {
  const std::string program = qvtest::PrivateRoot() + "/never-attaches";
  std::ofstream(program) << "#!/bin/sh\nexec sleep 60\n";
  chmod(program.c_str(), 0755);
  return program;
}

// The floor: the same program started by hand and killed the same way, its
// end learnt by a parent blocked in waitpid, the least a launcher can take.
void BM_LaunchedProgramKilled_Floor(benchmark::State& state) {
  const std::string program = NeverAttachingProgram();
  for (auto _ : state) {
    const pid_t child = fork();
    if (child < 0) {
      state.SkipWithError("fork failed");
      break;
    }
    if (child == 0) {
      execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    std::chrono::steady_clock::time_point sent;
    std::thread killer([&] {
      std::this_thread::sleep_for(kKillAfter);
      sent = std::chrono::steady_clock::now();
      kill(child, SIGKILL);
    });
    int status = 0;
    const bool reaped = waitpid(child, &status, 0) == child;
    const auto returned = std::chrono::steady_clock::now();
    killer.join();
    if (!reaped || returned < sent) {
      state.SkipWithError("the program was not reaped after the kill");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(returned - sent).count());
  }
}

// A wrapper whose child keeps the link's descriptors, waited for by the
// wrapper before it would run any program; the child's id goes to a file.
std::string WrapperWithAChildHoldingTheLink() {
  const std::string root = qvtest::PrivateRoot();
  const std::string program = root + "/wrapper-with-child";
  std::ofstream(program) << "#!/bin/sh\nsleep 60 &\necho $! > '" << root << "/wrapper-child'\nwait\n";
  chmod(program.c_str(), 0755);
  return program;
}

// Ends the child the wrapper left, once it has written its id.
void EndWrapperChild() {
  const std::string file = qvtest::PrivateRoot() + "/wrapper-child";
  pid_t child = 0;
  if (qvtest::WaitUntil([&] { return static_cast<bool>(std::ifstream(file) >> child); }, std::chrono::seconds(5))) {
    kill(child, SIGKILL);
  }
  std::remove(file.c_str());
}

bool SkipWithoutNetwork(benchmark::State& state, const char* protocol) {
  if ((std::strcmp(protocol, "TCP") == 0 || std::strcmp(protocol, "TCPIP") == 0) && !gPrivateNetwork) {
    state.SkipWithError("no private network namespace: the listener would bind this machine's interfaces");
    return true;
  }
  return false;
}

std::string LaunchWords(const char* protocol, const std::string& program) {
  std::string open = "-linkmode launch -linkname " + program;
  if (*protocol != '\0') open = std::string("-linkprotocol ") + protocol + " " + open;
  return open;
}

// The child the open started: the one that was not there before.
QVLink* OpenLaunching(RVEnvironment* environment, const std::string& open, pid_t* launched, int* error) {
  const std::vector<pid_t> before = qvtest::ChildrenOfThisProcess();
  QVLink* link = RVOpenString(environment, open.c_str(), error);
  *launched = 0;
  for (const pid_t pid : qvtest::ChildrenOfThisProcess()) {
    if (!std::binary_search(before.begin(), before.end(), pid)) *launched = pid;
  }
  return link;
}

// Each repetition: an environment and a link of the device that launched the
// program, handed with the program's id to measure, which answers what went
// wrong ("" when nothing did) and may close the link itself (leaving it
// null). The first failure ends the row.
template <typename Measure>
void EachLaunch(benchmark::State& state, const char* protocol, const std::string& program, const std::string& row,
                Measure&& measure) {
  if (SkipWithoutNetwork(state, protocol)) return;
  const std::string open = LaunchWords(protocol, program);
  for (auto _ : state) {
    RVEnvironment* environment = RVInitialize(nullptr);
    if (environment == nullptr) {
      state.SkipWithError("no environment");
      break;
    }
    int error = 0;
    pid_t launched = 0;
    QVLink* link = OpenLaunching(environment, open, &launched, &error);
    const std::string failure =
        link == nullptr || launched == 0 ? "the open failed, error " + std::to_string(error) : measure(link, launched);
    if (link != nullptr) RVClose(link);
    if (launched > 0) kill(launched, SIGKILL);
    RVDeinitialize(environment);
    if (!failure.empty()) {
      std::fprintf(stderr, "%s: %s\n", row.c_str(), failure.c_str());
      state.SkipWithError(failure.c_str());
      break;
    }
  }
}

void BM_LaunchedProgramKilledWhileConnecting(benchmark::State& state, const char* protocol, bool wrapper) {
  const std::string row = std::string(wrapper ? "wrapper " : "launched ") + (*protocol != '\0' ? protocol : "default");
  if (gHung.count(row) != 0) {
    state.SkipWithError("RVConnect did not answer before the yield function gave up");
    return;
  }
  const std::string program = wrapper ? WrapperWithAChildHoldingTheLink() : NeverAttachingProgram();
  EachLaunch(state, protocol, program, row, [&](QVLink*& link, pid_t launched) -> std::string {
    gGiveUpAt = std::chrono::steady_clock::now() + kGiveUpAfter;
    gGaveUp = false;
    RVSetYieldFunction(link, &UntilGiveUp);
    std::chrono::steady_clock::time_point sent;
    std::thread killer([&] {
      std::this_thread::sleep_for(kKillAfter);
      sent = std::chrono::steady_clock::now();
      kill(launched, SIGKILL);
    });
    const int connected = RVConnect(link);
    const auto returned = std::chrono::steady_clock::now();
    killer.join();
    if (wrapper) EndWrapperChild();
    if (gGaveUp) {
      gHung.insert(row);
      return "RVConnect did not answer before the yield function gave up";
    }
    if (connected != 0 || RVError(link) != kLinkLost || returned < sent) {
      return "RVConnect answered " + std::to_string(connected) + ", error " + std::to_string(RVError(link));
    }
    state.SetIterationTime(std::chrono::duration<double>(returned - sent).count());
    return "";
  });
}

// How long after RVClose the program of a link closed before it attached
// has ended, learnt through a process descriptor of its own.
constexpr auto kEndAwaited = std::chrono::seconds(2);

// The same program under a wrapper that runs it in the foreground.
std::string WrappedNeverAttachingProgram() {
  const std::string wrapper = qvtest::PrivateRoot() + "/wrapper-in-foreground";
  std::ofstream(wrapper) << "#!/bin/sh\n'" << NeverAttachingProgram() << "' \"$@\"\nexit $?\n";
  chmod(wrapper.c_str(), 0755);
  return wrapper;
}

// The process whose end is measured: the launched one, or the program its
// wrapper started (once it has).
pid_t Measured(pid_t launched, bool wrapped) {
  return wrapped ? qvtest::FirstChildOf(launched, std::chrono::seconds(5)) : launched;
}

void BM_CloseBeforeTheProgramAttached(benchmark::State& state, const char* protocol, bool wrapped) {
  const std::string row = std::string(wrapped ? "close wrapped " : "close ") + (*protocol != '\0' ? protocol : "default");
  const std::string program = wrapped ? WrappedNeverAttachingProgram() : NeverAttachingProgram();
  EachLaunch(state, protocol, program, row, [&](QVLink*& link, pid_t launched) -> std::string {
    const pid_t measured = Measured(launched, wrapped);
    if (measured <= 0) return "the wrapper started no program";
    const int end = static_cast<int>(syscall(SYS_pidfd_open, measured, 0U));
    if (end < 0) return "no process descriptor for the program";
    const auto start = std::chrono::steady_clock::now();
    RVClose(link);
    link = nullptr;
    pollfd entry{end, POLLIN, 0};
    const int ended = poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(kEndAwaited).count()));
    const auto returned = std::chrono::steady_clock::now();
    close(end);
    if (ended != 1) {
      if (wrapped) kill(measured, SIGKILL);
      return "the program outlived its link's close by " + std::to_string(kEndAwaited.count()) + " s";
    }
    state.SetIterationTime(std::chrono::duration<double>(returned - start).count());
    return "";
  });
}

// Each repetition times one event by hand; the repetitions give its spread.
void TimedByHandOncePerRepetition(benchmark::internal::Benchmark* registered) {
  registered->UseManualTime()
      ->Iterations(1)
      ->Repetitions(kRepetitions)
      ->ReportAggregatesOnly(true)
      ->Unit(benchmark::kMillisecond);
}

void Register() {
  for (const qvtest::ListenerKind& kind : qvtest::kListenerKinds) {
    const std::string name = std::string("BM_WaitWhenPeerKilled/") + kind.name;
    benchmark::RegisterBenchmark(name.c_str(), &BM_WaitWhenPeerKilled, kind.name)
        ->Apply(TimedByHandOncePerRepetition);
  }
  for (const qvtest::ListenerKind& kind : qvtest::kListenerKinds) {
    for (const bool killed : {true, false}) {
      const std::string name = std::string("BM_ListenerConnect/") + kind.name + (killed ? "/killed" : "/alive");
      benchmark::RegisterBenchmark(name.c_str(), &BM_ListenerConnect, kind.name, killed)
          ->Apply(TimedByHandOncePerRepetition);
    }
  }
  benchmark::RegisterBenchmark("BM_LaunchedProgramKilled_Floor", &BM_LaunchedProgramKilled_Floor)
      ->Apply(TimedByHandOncePerRepetition);
  for (const bool wrapper : {false, true}) {
    for (const char* protocol : kLaunchProtocols) {
      const std::string name = std::string(wrapper ? "BM_LaunchedWrapperKilledWhileConnecting/"
                                                   : "BM_LaunchedProgramKilledWhileConnecting/") +
                               (*protocol != '\0' ? protocol : "Default");
      benchmark::RegisterBenchmark(name.c_str(), &BM_LaunchedProgramKilledWhileConnecting, protocol, wrapper)
          ->Apply(TimedByHandOncePerRepetition);
    }
  }
  for (const bool wrapped : {false, true}) {
    for (const char* protocol : kLaunchProtocols) {
      const std::string name = std::string(wrapped ? "BM_CloseBeforeTheWrappedProgramAttached/"
                                                   : "BM_CloseBeforeTheProgramAttached/") +
                               (*protocol != '\0' ? protocol : "Default");
      benchmark::RegisterBenchmark(name.c_str(), &BM_CloseBeforeTheProgramAttached, protocol, wrapped)
          ->Apply(TimedByHandOncePerRepetition);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], kConnectorWord) == 0) return qvtest::ConnectorMain(argc - 1, argv + 1);
  // Before any thread: a network of this process's own for the TCP listener.
  gPrivateNetwork = qvtest::EnterPrivateNetwork();
  const std::string root = qvtest::PrivateRoot();
  setenv("QUORVANE_TMPDIR", root.c_str(), 1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Register();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  qvtest::RemoveTree(root);
  return 0;
}
