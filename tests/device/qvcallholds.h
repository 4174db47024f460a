// Holding a process at chosen system calls, to end it at an exact step. The
// process installs a filter that hands the kinds of call a test names to a
// supervisor in the test: the start of each of its forks (a marked call that
// a fork handler of its own makes, MarkForks), each pidfd_open, each stop
// of another process (a SIGSTOP sent through a process descriptor, or a
// PTRACE_INTERRUPT), each SIGKILL sent through a process descriptor, each ftruncate or fallocate
// (the sizing of a new shared-memory segment), each unlink (the removal of a
// named segment, among other files) and each shmat (the attach of a System V
// segment). The supervisor lets every such call go on at
// once unless the test holds its kind; a held call waits until the test lets
// it go, or kills the process. The filter passes on to the process's
// children, whose calls always go on.
#pragma once

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/qvdescriptorpassing.h"

#ifndef SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV
#define SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV (1UL << 5)
#endif

namespace qvtest {

enum class HeldCall { fork, processDescriptor, stop, kill, truncate, unlink, attach };
inline constexpr int kHeldCallKinds = 7;

// A call waiting in the supervisor's hands.
struct Held {
  uint64_t id;
  HeldCall call;
  pid_t thread;
  uint64_t firstArgument;
};

// A text in the memory of another process (a held call's path, say), read
// as its parent may; empty when it cannot be read.
inline std::string TextOf(pid_t process, uint64_t address) {
  char text[4096] = {};
  iovec here{text, sizeof text - 1};
  iovec there{reinterpret_cast<void*>(address), sizeof text - 1};
  if (process_vm_readv(process, &here, 1, &there, 1, 0) <= 0) return "";
  return text;
}

namespace callholds {

// The marked call: getpriority of a user id no system gives out.
constexpr unsigned kForkMark = 0x7ffe1234;

inline void MarkFork() { (void)!syscall(SYS_getpriority, PRIO_USER, kForkMark); }

// A filter argument: the low 32 bits of argument n.
constexpr uint32_t Argument(int n) { return static_cast<uint32_t>(offsetof(seccomp_data, args) + 8 * n); }

}  // namespace callholds

namespace callholds {

// A call a kind is, and the value one of its arguments must have (any
// when negative).
struct Rule {
  uint32_t number;
  int argument;
  int64_t value;
};

// Each kind is one or two calls (the second's number 0 when it is one).
struct Rules {
  Rule one;
  Rule other;
};

inline Rules RulesOf(HeldCall call) {
  constexpr Rule kNone{0, 0, -1};
  switch (call) {
    case HeldCall::fork: return {{SYS_getpriority, 1, kForkMark}, kNone};
    case HeldCall::processDescriptor: return {{SYS_pidfd_open, 0, -1}, kNone};
    case HeldCall::stop: return {{SYS_pidfd_send_signal, 1, SIGSTOP}, {SYS_ptrace, 0, PTRACE_INTERRUPT}};
    case HeldCall::kill: return {{SYS_pidfd_send_signal, 1, SIGKILL}, kNone};
    case HeldCall::truncate: return {{SYS_ftruncate, 0, -1}, {SYS_fallocate, 0, -1}};
    case HeldCall::unlink: return {{SYS_unlink, 0, -1}, kNone};
    case HeldCall::attach: return {{SYS_shmat, 0, -1}, kNone};
  }
  return {kNone, kNone};
}

inline bool MatchesQ(const Rule& rule, const seccomp_data& data) {
  return rule.number != 0 && static_cast<uint32_t>(data.nr) == rule.number &&
         (rule.value < 0 || static_cast<uint32_t>(data.args[rule.argument]) == static_cast<uint32_t>(rule.value));
}

}  // namespace callholds

// In the process to hold, while it has one thread: the filter, handing over
// the calls of those kinds. Answers the listener descriptor for the
// supervisor, or -1 with errno (a kernel without user notification).
inline int InstallCallFilter(std::initializer_list<HeldCall> calls) {
  using callholds::Argument;
  std::vector<sock_filter> filter;
  for (HeldCall call : calls) {
    const callholds::Rules rules = callholds::RulesOf(call);
    for (const callholds::Rule& rule : {rules.one, rules.other}) {
      if (rule.number == 0) continue;
      const bool argued = rule.value >= 0;
      // Each rule: the call's number, then its argument, else on to the next rule.
      filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
      filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, rule.number, 0, static_cast<uint8_t>(argued ? 3 : 1)));
      if (argued) {
        filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, Argument(rule.argument)));
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(rule.value), 0, 1));
      }
      filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
    }
  }
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));

  sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  // A call the supervisor has taken waits on through signals other than a
  // kill, where the kernel allows it: a signal would end it with EINTR, or
  // make it anew as a second call, steps the process never takes otherwise.
  long listener = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                          SECCOMP_FILTER_FLAG_NEW_LISTENER | SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV, &program);
  if (listener < 0 && errno == EINVAL) {
    listener = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program);
  }
  return listener < 0 ? -1 : static_cast<int>(listener);
}

// In the process to hold: each fork from here on starts with the marked
// call. Fork handlers run in the reverse order of their making: made after
// those of the library (after its first launch), the mark comes before any
// lock they take, so other threads run on while a fork is held there.
inline bool MarkForks() { return pthread_atfork(&callholds::MarkFork, nullptr, nullptr) == 0; }

// Answers the filter's calls on a thread of its own until it goes; the calls
// of the process given, of the kinds the test holds, wait for the test. Its listener
// closes with it: calls that reach the filter after that fail (ENOSYS), so
// it must outlast every process that has the filter.
class CallSupervisor {
 public:
  CallSupervisor(int listener, pid_t process) : listener_(listener), process_(process) {
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "qvt-calls");
      Serve();
    });
  }
  ~CallSupervisor() {
    stop_.store(true);
    thread_.join();
    std::lock_guard<std::mutex> hold(lock_);
    for (const Held& held : queue_) LetGo(held.id);
    close(listener_);
  }
  CallSupervisor(const CallSupervisor&) = delete;
  CallSupervisor& operator=(const CallSupervisor&) = delete;

  // From here on the process's calls of that kind wait for the test.
  void Hold(HeldCall call) {
    std::lock_guard<std::mutex> hold(lock_);
    held_[Index(call)] = true;
  }

  // The process's next held call of that kind (of that thread, when given:
  // the kind's calls of its other threads go on meanwhile); none when it
  // does not come within the deadline.
  std::optional<Held> Await(HeldCall call, pid_t thread = 0,
                            std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> hold(lock_);
    std::optional<Held> found;
    changed_.wait_for(hold, deadline, [&] {
      for (auto at = queue_.begin(); at != queue_.end();) {
        if (at->call == call && (thread == 0 || at->thread == thread)) {
          found = *at;
          queue_.erase(at);
          return true;
        }
        if (at->call == call) {
          LetGo(at->id);
          at = queue_.erase(at);
        } else {
          ++at;
        }
      }
      return false;
    });
    return found;
  }

  void Let(const Held& held) { LetGo(held.id); }

 private:
  static int Index(HeldCall call) { return static_cast<int>(call); }

  static HeldCall KindOf(const seccomp_data& data) {
    for (int kind = 0; kind < kHeldCallKinds; ++kind) {
      const callholds::Rules rules = callholds::RulesOf(static_cast<HeldCall>(kind));
      if (callholds::MatchesQ(rules.one, data) || callholds::MatchesQ(rules.other, data)) {
        return static_cast<HeldCall>(kind);
      }
    }
    return HeldCall::fork;
  }

  void LetGo(uint64_t id) const {
    seccomp_notif_resp answer{};
    answer.id = id;
    answer.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    // A call whose thread has gone meanwhile (ENOENT) needs no answer.
    (void)ioctl(listener_, SECCOMP_IOCTL_NOTIF_SEND, &answer);
  }

  bool OfTheProcess(pid_t thread) const {
    const std::string task = "/proc/" + std::to_string(process_) + "/task/" + std::to_string(thread);
    return access(task.c_str(), F_OK) == 0;
  }

  void Serve() {
    while (!stop_.load()) {
      pollfd ready{listener_, POLLIN, 0};
      if (poll(&ready, 1, 20) <= 0 || (ready.revents & POLLIN) == 0) continue;
      // Zeroed, and room for whatever the kernel's notice holds beyond ours.
      union {
        seccomp_notif notice;
        char room[512];
      } received;
      std::memset(&received, 0, sizeof received);
      if (ioctl(listener_, SECCOMP_IOCTL_NOTIF_RECV, &received.notice) != 0) continue;
      const seccomp_notif& notice = received.notice;
      const HeldCall call = KindOf(notice.data);
      const auto thread = static_cast<pid_t>(notice.pid);
      std::lock_guard<std::mutex> hold(lock_);
      if (held_[Index(call)] && OfTheProcess(thread)) {
        queue_.push_back({notice.id, call, thread, notice.data.args[0]});
        changed_.notify_all();
      } else {
        LetGo(notice.id);
      }
    }
  }

  const int listener_;
  const pid_t process_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::condition_variable changed_;
  bool held_[kHeldCallKinds] = {};
  std::deque<Held> queue_;
  std::thread thread_;
};

// The exit status of a held host whose kernel refused the filter.
inline constexpr int kCallFilterRefused = 77;

// A host of its own under a filter that hands those calls to this process;
// run, in the host, gets the socket to this side.
class HeldHost {
 public:
  HeldHost(std::initializer_list<HeldCall> calls, const std::function<int(int)>& run) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ends[0]);
      const int listener = InstallCallFilter(calls);
      if (listener < 0) _exit(kCallFilterRefused);
      if (!SendDescriptor(ends[1], listener)) _exit(2);
      close(listener);
      _exit(run(ends[1]));
    }
    close(ends[1]);
    socket_ = ends[0];
    const int listener = pid_ > 0 ? ReceiveDescriptor(socket_) : -1;
    if (listener >= 0) calls_.emplace(listener, pid_);
  }
  ~HeldHost() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Reap();
    }
    calls_.reset();
    if (socket_ >= 0) close(socket_);
  }
  HeldHost(const HeldHost&) = delete;
  HeldHost& operator=(const HeldHost&) = delete;

  // Without a supervisor: the kernel refused the filter, or the host failed.
  CallSupervisor* calls() { return calls_ ? &*calls_ : nullptr; }
  bool refusedQ() {
    if (calls_ || pid_ <= 0) return false;
    const int status = Reap();
    return WIFEXITED(status) && WEXITSTATUS(status) == kCallFilterRefused;
  }
  pid_t pid() const { return pid_; }
  int socket() const { return socket_; }
  int Reap() {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = 0;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int socket_ = -1;
  std::optional<CallSupervisor> calls_;
};

}  // namespace qvtest
