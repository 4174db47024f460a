// What a test of process ids needs that the system does not do by itself:
// running without process descriptors, as on a system that has none, and an
// unrelated process that takes a given id once it is free.
#pragma once

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <utility>

namespace qvtest {

// From here on every thread of this process (and every process it starts)
// is refused process descriptors as a system before them would refuse:
// pidfd_open fails with ENOSYS. For good: only for a test process of its own.
inline bool RefuseProcessDescriptors() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) == 0;
}

// Whether this process may steer the id the system gives the next process.
inline bool CanChooseProcessIds() { return access("/proc/sys/kernel/ns_last_pid", W_OK) == 0; }

// A process that holds the id it was made for, until released; then whether
// a signal ended it. It is not this one's child (a child's child), or, when
// asked, this process's own child, which whoever reaps this process's
// children may reap.
class IdTaker {
 public:
  // Makes the taker of id, which must be free; false from taken() when no
  // process got it within the deadline (other processes took ids meanwhile).
  explicit IdTaker(pid_t id, std::chrono::milliseconds deadline = std::chrono::seconds(20), bool ownChild = false) {
    if (ownChild) {
      TakeAsChild(id, deadline);
      return;
    }
    int told[2];
    int release[2];
    if (pipe2(told, O_CLOEXEC) != 0) return;
    if (pipe2(release, O_CLOEXEC) != 0) {
      close(told[0]);
      close(told[1]);
      return;
    }
    middle_ = fork();
    if (middle_ == 0) {
      close(told[0]);
      close(release[1]);
      KeepOnly(told[1], release[0]);
      _exit(Take(id, deadline, told[1], release[0]));
    }
    close(told[1]);
    close(release[0]);
    release_ = release[1];
    char byte = 0;
    taken_ = middle_ > 0 && read(told[0], &byte, 1) == 1 && byte == 'y';
    close(told[0]);
  }
  ~IdTaker() { Release(); }
  IdTaker(const IdTaker&) = delete;
  IdTaker& operator=(const IdTaker&) = delete;

  bool taken() const { return taken_; }

  // Lets the taker end by itself: true when it did, false when a signal
  // ended it before (or it never was).
  bool Release() {
    if (release_ >= 0) {
      close(release_);
      release_ = -1;
    }
    if (told_ >= 0) {
      // The child says it ended by itself; one a signal ended says nothing.
      char byte = 0;
      ssize_t got;
      while ((got = read(told_, &byte, 1)) < 0 && errno == EINTR) {
      }
      close(told_);
      told_ = -1;
      endedByItself_ = got == 1 && byte == 'y';
      while (middle_ > 0 && waitpid(middle_, nullptr, 0) < 0 && errno == EINTR) {
      }
      middle_ = 0;
      return endedByItself_;
    }
    if (middle_ <= 0) return false;
    int status = 0;
    while (waitpid(middle_, &status, 0) < 0 && errno == EINTR) {
    }
    middle_ = 0;
    endedByItself_ = taken_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return endedByItself_;
  }

 private:
  // The taker is this process's child: forked here, from a process with
  // threads, it makes system calls only.
  void TakeAsChild(pid_t id, std::chrono::milliseconds deadline) {
    int told[2];
    int release[2];
    if (pipe2(told, O_CLOEXEC) != 0) return;
    if (pipe2(release, O_CLOEXEC) != 0) {
      close(told[0]);
      close(told[1]);
      return;
    }
    char before[16];
    const int length = Digits(id - 1, before);
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!taken_ && std::chrono::steady_clock::now() < until && SteerNextId(before, length)) {
      const pid_t taker = fork();
      if (taker == 0) {
        close(release[1]);
        close(told[0]);
        KeepOnly(release[0], told[1]);
        char byte;
        while (read(release[0], &byte, 1) < 0 && errno == EINTR) {
        }
        (void)!write(told[1], "y", 1);
        _exit(0);
      }
      if (taker == id) {
        middle_ = taker;
        taken_ = true;
      } else if (taker > 0) {
        kill(taker, SIGKILL);
        waitpid(taker, nullptr, 0);
      }
    }
    close(told[1]);
    close(release[0]);
    told_ = told[0];
    release_ = release[1];
  }

  // The decimal digits of value, without allocating; their count.
  static int Digits(pid_t value, char (&digits)[16]) {
    int length = 0;
    for (unsigned left = static_cast<unsigned>(value); length == 0 || left != 0; left /= 10) {
      digits[length++] = static_cast<char>('0' + left % 10);
    }
    for (int i = 0; i < length / 2; ++i) std::swap(digits[i], digits[length - 1 - i]);
    return length;
  }

  // Closes every descriptor but the standard ones and the two given: a
  // taker holds nothing of the process it was forked from (a pipe whose end
  // that process waits for, say). System calls only.
  static void KeepOnly(int first, int second) {
    for (int fd = 3; fd < 4096; ++fd) {
      if (fd != first && fd != second) close(fd);
    }
  }

  // The next process made gets the id after the one written; system calls
  // only.
  static bool SteerNextId(const char* before, int length) {
    const int last = open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
    if (last < 0) return false;
    const bool set = write(last, before, static_cast<size_t>(length)) == length;
    close(last);
    return set;
  }

  // In the middle process, forked from a process with threads: system
  // calls only. Makes the taker, tells, and answers for it.
  static int Take(pid_t id, std::chrono::milliseconds deadline, int told, int release) {
    char before[16];
    const int length = Digits(id - 1, before);
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until && SteerNextId(before, length)) {
      const pid_t taker = fork();
      if (taker == 0) {
        KeepOnly(release, -1);
        // It waits for the release, or for a signal that ends it.
        char byte;
        while (read(release, &byte, 1) < 0 && errno == EINTR) {
        }
        _exit(0);
      }
      if (taker == id) {
        (void)!write(told, "y", 1);
        int status = 0;
        while (waitpid(taker, &status, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
      }
      if (taker > 0) {
        kill(taker, SIGKILL);
        waitpid(taker, nullptr, 0);
      }
    }
    (void)!write(told, "n", 1);
    return 2;
  }

  pid_t middle_ = 0;
  int release_ = -1;
  int told_ = -1;  // a taker that is this process's child tells here
  bool taken_ = false;
  bool endedByItself_ = false;
};

}  // namespace qvtest
