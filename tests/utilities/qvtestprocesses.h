// Helpers for tests that watch their own threads and start children.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "support/qvtest.h"

namespace qvtest {

// SIGCHLD blocked on this thread, and so on every thread started from here
// (the library's too): a host that takes its signals with sigwait, say, and
// never with a handler.
class ChildEndsBlocked {
 public:
  ChildEndsBlocked() {
    sigset_t childEnds;
    sigemptyset(&childEnds);
    sigaddset(&childEnds, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &childEnds, &before_);
  }
  ~ChildEndsBlocked() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
  ChildEndsBlocked(const ChildEndsBlocked&) = delete;
  ChildEndsBlocked& operator=(const ChildEndsBlocked&) = delete;

 private:
  sigset_t before_;
};

// This process's threads by id, each with the name the system shows for it;
// none when the list cannot be read.
inline std::map<pid_t, std::string> ThreadsOfThisProcess() {
  std::map<pid_t, std::string> threads;
  for (const std::string& task : FolderEntries("/proc/self/task")) {
    std::ifstream in("/proc/self/task/" + task + "/comm");
    std::string comm;
    std::getline(in, comm);
    threads[static_cast<pid_t>(std::stol(task))] = comm;
  }
  return threads;
}

// Counts this process's threads by the name the system shows for them.
inline int ThreadsNamed(const std::string& name) {
  const std::map<pid_t, std::string> threads = ThreadsOfThisProcess();
  if (threads.empty()) return -1;
  return static_cast<int>(std::count_if(threads.begin(), threads.end(), [&](const auto& t) { return t.second == name; }));
}

// True once no thread has the name. A joined thread may still be listed for a
// moment: the system drops its entry only after the join has returned.
inline bool NoThreadNamed(const std::string& name) {
  return WaitUntil([&] { return ThreadsNamed(name) == 0; });
}

// The state letter the system shows for one of this process's threads ('S'
// while it sleeps in a wait), '?' when it cannot be read.
inline char ThreadState(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

// How the children of ForkInTurn ended, beyond the 0 each should answer.
struct ForkedInTurn {
  int hung = 0;    // not ended within the deadline (killed)
  int failed = 0;  // ended otherwise than with 0
};

// Forks `count` children one after another, each running body and ending
// with its answer, each waited for within the deadline before the next; a
// child that hangs is killed and ends the series (for a child that may
// inherit a lock held by a thread it does not have).
inline ForkedInTurn ForkInTurn(int count, const std::function<int()>& body,
                               std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  ForkedInTurn ended;
  for (int made = 0; made < count && ended.hung == 0; ++made) {
    const pid_t child = fork();
    if (child < 0) {
      ++ended.failed;
      break;
    }
    if (child == 0) _exit(body());
    int status = -1;
    if (!WaitUntil([&] { return waitpid(child, &status, WNOHANG) == child; }, deadline)) {
      ++ended.hung;
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ++ended.failed;
    }
  }
  return ended;
}

// Kills and reaps a child that waits to be told to end when the test leaves
// early (a failed assertion): a child left running keeps the test's output
// open, and the test run waits for it to its time-out.
class ChildKiller {
 public:
  explicit ChildKiller(pid_t child) : child_(child) {}
  ~ChildKiller() {
    if (child_ <= 0) return;
    kill(child_, SIGKILL);
    waitpid(child_, nullptr, 0);
  }
  ChildKiller(const ChildKiller&) = delete;
  ChildKiller& operator=(const ChildKiller&) = delete;
  // The test reaped the child itself.
  void release() { child_ = 0; }

 private:
  pid_t child_;
};

// The processes whose parent is `parent`, ended ones included, ascending.
inline std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> children;
  for (const std::string& entry : FolderEntries("/proc")) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry.c_str()));
    if (pid <= 0) continue;
    // Read with the C library: a process that ends meanwhile makes the read
    // fail (ESRCH), which a stream buffer would throw.
    FILE* stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (stat == nullptr) continue;
    char text[1024] = {};
    const size_t n = std::fread(text, 1, sizeof text - 1, stat);
    std::fclose(stat);
    // "pid (command) state ppid ...": the command may hold blanks.
    const char* close = std::strrchr(text, ')');
    char state = 0;
    int itsParent = 0;
    if (n > 0 && close != nullptr && std::sscanf(close + 1, " %c %d", &state, &itsParent) == 2 &&
        itsParent == parent) {
      children.push_back(pid);
    }
  }
  std::sort(children.begin(), children.end());
  return children;
}

// The processes whose parent is this one, ended ones included, ascending.
inline std::vector<pid_t> ChildrenOfThisProcess() { return ChildrenOf(getpid()); }

// The first child parent starts (a wrapper script's program), once it has
// one; 0 when it has none within the deadline.
inline pid_t FirstChildOf(pid_t parent, std::chrono::milliseconds deadline) {
  pid_t child = 0;
  WaitUntil(
      [&] {
        const std::vector<pid_t> children = ChildrenOf(parent);
        if (!children.empty()) child = children.front();
        return child != 0;
      },
      deadline);
  return child;
}

// Reaped by someone: no longer a child of this process to wait for. Asked
// without collecting anything, so the test never reaps for the library.
inline bool ReapedQ(pid_t pid) {
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
}

// One line a process told on the descriptor, without its line feed.
inline std::string ToldLine(int fd) {
  std::string line;
  char byte = 0;
  while (read(fd, &byte, 1) == 1 && byte != '\n') line += byte;
  return line;
}

}  // namespace qvtest
