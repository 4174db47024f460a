// What a connect costs while it waits for its peer, and how soon after the
// peer's arrival it returns, through the public calls between two processes:
// - HostLate: a connector waits in RVActivate for its listener (opened
//   already, as a launched program finds its host's) to connect;
// - ListenerLate: a connector waits for a listener that is not there yet;
// - ConnectorLate: a listener waits in RVActivate for its connector.
// The waiter is a forked child; the parent arrives after the wait (wait_ms).
// The time is from the parent's arrival (its RVActivate, or its open where
// the listener comes late) to the return of the waiter's RVActivate, the
// handshake included; the counter cpu_per_s is the CPU time the waiting
// process used per second of its wait, read from its CPU clock just before
// the parent arrives; arriver_s is the arriving side's own open and connect
// (its return may come after the waiter's), so that the time can be read
// as the handshake's and not the wait's. Beside them, the floor BM_FloorFutexWakeUp: a child
// asleep on a shared futex for the same wait, woken by the parent, with the
// same two figures. One wait per repetition; the median is the figure.
#include <benchmark/benchmark.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "quorvane.h"

namespace {

constexpr int kRepetitions = 7;
constexpr auto kGiveUpAfter = std::chrono::seconds(20);

int64_t Now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

int64_t CpuOf(clockid_t clock) {
  timespec used{};
  if (clock_gettime(clock, &used) != 0) return -1;
  return int64_t{used.tv_sec} * 1000000000 + used.tv_nsec;
}

// What both processes of a repetition see.
struct Box {
  std::atomic<int> stage{0};      // 1 the name is there, 2 the waiter waits, 3 it returned, -1 it failed
  std::atomic<int64_t> cpuAtWait{0};
  std::atomic<int64_t> returnedAt{0};
  char name[256] = {};
};

class SharedBox {
 public:
  SharedBox() {
    void* memory = mmap(nullptr, sizeof(Box), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    box_ = memory == MAP_FAILED ? nullptr : new (memory) Box();
  }
  ~SharedBox() {
    if (box_ != nullptr) munmap(box_, sizeof(Box));
  }
  SharedBox(const SharedBox&) = delete;
  SharedBox& operator=(const SharedBox&) = delete;
  Box* operator->() const { return box_; }
  explicit operator bool() const { return box_ != nullptr; }

 private:
  Box* box_;
};

// Waits (without spinning) until the stage is at least the one asked, or the
// other side failed; false then or after the give-up time.
bool Reaches(const Box* box, int stage) {
  const auto until = std::chrono::steady_clock::now() + kGiveUpAfter;
  while (std::chrono::steady_clock::now() < until) {
    const int now = box->stage.load();
    if (now < 0) return false;
    if (now >= stage) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

std::chrono::steady_clock::time_point gGiveUpAt;
int UntilGiveUp(void*, QVYieldParams*) { return std::chrono::steady_clock::now() >= gGiveUpAt ? 1 : 0; }

struct Device {
  const char* listen;   // open words of a listener; a name follows where named
  const char* connect;  // open words of a connector; the listener's name follows
  bool named;           // the listener takes a name of ours (else RVName tells its own)
};

constexpr Device kSharedMemory{"-linkprotocol SharedMemory -linkmode listen",
                               "-linkprotocol SharedMemory -linkmode connect", true};
constexpr Device kDefault{"-linkmode listen", "-linkmode connect", true};
constexpr Device kTCPIP{"-linkprotocol TCPIP -linkmode listen -linkname @127.0.0.1",
                        "-linkprotocol TCPIP -linkmode connect", false};

enum class Late { host, listener, connector };

QVLink* Open(RVEnvironment* environment, const std::string& words) {
  int error = 0;
  QVLink* link = RVOpenString(environment, words.c_str(), &error);
  if (link != nullptr) RVSetYieldFunction(link, &UntilGiveUp);
  return link;
}

std::string ListenWords(const Device& device, const std::string& name) {
  return device.named ? std::string(device.listen) + " -linkname " + name : device.listen;
}

// The waiter's side, in the child: 0 when its connect returned connected.
int Waiter(Box* box, const Device& device, Late late, const std::string& name) {
  const bool listens = late == Late::connector;
  if (late == Late::host && !Reaches(box, 1)) return 10;
  RVEnvironment* environment = RVInitialize(nullptr);
  if (environment == nullptr) return 11;
  gGiveUpAt = std::chrono::steady_clock::now() + kGiveUpAfter;
  QVLink* link = Open(environment, listens ? ListenWords(device, name)
                                           : std::string(device.connect) + " -linkname " +
                                                 (late == Late::host ? std::string(box->name) : name));
  int answer = 12;
  if (link != nullptr) {
    if (listens) std::snprintf(box->name, sizeof box->name, "%s", RVName(link));
    box->cpuAtWait = CpuOf(CLOCK_PROCESS_CPUTIME_ID);
    box->stage = 2;
    const int connected = RVActivate(link);
    box->returnedAt = Now();
    answer = connected == 1 ? 0 : 13;
    box->stage = 3;
    Reaches(box, 4);  // closed only once the parent has connected too
    RVClose(link);
  }
  RVDeinitialize(environment);
  return answer;
}

void BM_ConnectWait(benchmark::State& state, const Device& device, Late late) {
  const auto wait = std::chrono::milliseconds(state.range(0));
  double cpuPerSecond = 0;
  double arriverSeconds = 0;
  for (auto _ : state) {
    SharedBox box;
    if (!box) return state.SkipWithError("no shared mapping");
    const std::string name = "qvcwait" + std::to_string(getpid()) + "x" + std::to_string(Now() % 1000000);
    // Forked before this process starts the library's threads.
    const pid_t child = fork();
    if (child == 0) _exit(Waiter(box.operator->(), device, late, name));
    if (child < 0) return state.SkipWithError("no fork");
    clockid_t childClock{};
    const bool clocked = clock_getcpuclockid(child, &childClock) == 0;
    RVEnvironment* environment = RVInitialize(nullptr);
    gGiveUpAt = std::chrono::steady_clock::now() + kGiveUpAfter;
    QVLink* link = nullptr;
    if (late == Late::host && environment != nullptr) {
      link = Open(environment, ListenWords(device, name));
      if (link != nullptr) std::snprintf(box->name, sizeof box->name, "%s", RVName(link));
      box->stage = 1;
    }
    std::string failure;
    int64_t arrivedAt = 0;
    int64_t cpu = -1;
    if (environment == nullptr || (late == Late::host && link == nullptr)) {
      failure = "the parent's link did not open";
    } else if (!Reaches(box.operator->(), 2)) {
      failure = "the waiter did not start its wait";
    } else {
      std::this_thread::sleep_for(wait);
      cpu = clocked ? CpuOf(childClock) - box->cpuAtWait.load() : -1;
      arrivedAt = Now();
      if (late == Late::listener) {
        link = Open(environment, ListenWords(device, name));
      } else if (late == Late::connector) {
        link = Open(environment, std::string(device.connect) + " -linkname " + box->name);
      }
      const bool connected = link != nullptr && RVActivate(link) == 1;
      arriverSeconds = static_cast<double>(Now() - arrivedAt) * 1e-9;
      if (!connected) failure = "the parent did not connect";
      else if (!Reaches(box.operator->(), 3)) failure = "the waiter did not return";
    }
    box->stage = failure.empty() ? 4 : -1;
    if (link != nullptr) RVClose(link);
    if (environment != nullptr) RVDeinitialize(environment);
    int status = 0;
    waitpid(child, &status, 0);
    if (failure.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
      failure = "the waiter ended with status " + std::to_string(status);
    }
    if (!failure.empty()) return state.SkipWithError(failure.c_str());
    state.SetIterationTime(static_cast<double>(box->returnedAt.load() - arrivedAt) * 1e-9);
    if (cpu >= 0) cpuPerSecond = static_cast<double>(cpu) * 1e-9 / std::chrono::duration<double>(wait).count();
  }
  state.counters["cpu_per_s"] = cpuPerSecond;
  state.counters["arriver_s"] = arriverSeconds;
}

// The floor: a child asleep on a shared futex for the same wait.
void BM_FloorFutexWakeUp(benchmark::State& state) {
  const auto wait = std::chrono::milliseconds(state.range(0));
  double cpuPerSecond = 0;
  for (auto _ : state) {
    SharedBox box;
    if (!box) return state.SkipWithError("no shared mapping");
    auto* word = reinterpret_cast<int*>(&box->stage);
    const pid_t child = fork();
    if (child == 0) {
      box->cpuAtWait = CpuOf(CLOCK_PROCESS_CPUTIME_ID);
      box->stage = 2;
      while (box->stage.load() == 2) syscall(SYS_futex, word, FUTEX_WAIT, 2, nullptr, nullptr, 0);
      box->returnedAt = Now();
      _exit(0);
    }
    if (child < 0) return state.SkipWithError("no fork");
    clockid_t childClock{};
    const bool clocked = clock_getcpuclockid(child, &childClock) == 0;
    if (!Reaches(box.operator->(), 2)) return state.SkipWithError("the child did not start its wait");
    std::this_thread::sleep_for(wait);
    const int64_t cpu = clocked ? CpuOf(childClock) - box->cpuAtWait.load() : -1;
    const int64_t arrivedAt = Now();
    box->stage = 3;
    syscall(SYS_futex, word, FUTEX_WAKE, 1, nullptr, nullptr, 0);
    waitpid(child, nullptr, 0);
    state.SetIterationTime(static_cast<double>(box->returnedAt.load() - arrivedAt) * 1e-9);
    if (cpu >= 0) cpuPerSecond = static_cast<double>(cpu) * 1e-9 / std::chrono::duration<double>(wait).count();
  }
  state.counters["cpu_per_s"] = cpuPerSecond;
}

void Settings(benchmark::internal::Benchmark* registered) {
  registered->ArgName("wait_ms")
      ->Arg(1000)
      ->UseManualTime()
      ->Iterations(1)
      ->Repetitions(kRepetitions)
      ->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(BM_FloorFutexWakeUp)->Apply(Settings);
BENCHMARK_CAPTURE(BM_ConnectWait, HostLate/SharedMemory, kSharedMemory, Late::host)->Apply(Settings);
BENCHMARK_CAPTURE(BM_ConnectWait, HostLate/Default, kDefault, Late::host)->Apply(Settings);
BENCHMARK_CAPTURE(BM_ConnectWait, HostLate/TCPIP, kTCPIP, Late::host)->Apply(Settings);
BENCHMARK_CAPTURE(BM_ConnectWait, ListenerLate/SharedMemory, kSharedMemory, Late::listener)->Apply(Settings);
BENCHMARK_CAPTURE(BM_ConnectWait, ConnectorLate/SharedMemory, kSharedMemory, Late::connector)->Apply(Settings);
BENCHMARK_CAPTURE(BM_ConnectWait, ConnectorLate/TCPIP, kTCPIP, Late::connector)->Apply(Settings);
