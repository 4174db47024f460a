// What a program in a process of its own is doing, read from /proc: where its
// main thread waits, and what waits on its TCP sockets.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "support/qvtest.h"

namespace qvtest {

inline std::string ReadProcFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The program's main thread sleeps in a system call.
inline bool MainThreadAsleep(pid_t pid) {
  const std::string stat = ReadProcFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

// The program's main thread waits in a futex: over SharedMemory, only a read
// or write of the link's rings does (its wait between calls polls the link's
// descriptor).
inline bool MainThreadInAFutex(pid_t pid) {
  const std::string call =
      ReadProcFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/syscall");
  return call.rfind("202 ", 0) == 0;
}

// The signal waits, sent to the program and not yet taken by any of its
// threads (an ended program has none waiting).
inline bool SignalWaiting(pid_t pid, int signal) {
  std::istringstream lines(ReadProcFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("ShdPnd:", 0) != 0) continue;
    const unsigned long long waiting = std::stoull(line.substr(7), nullptr, 16);
    return ((waiting >> (signal - 1)) & 1ULL) != 0;
  }
  return false;
}

// The inodes of the program's sockets.
inline std::set<std::string> SocketInodes(pid_t pid) {
  std::set<std::string> inodes;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  for (const std::string& entry : FolderEntries(folder)) {
    char target[128] = {};
    const ssize_t n = readlink((folder + "/" + entry).c_str(), target, sizeof target - 1);
    const std::string text(target, n > 0 ? static_cast<size_t>(n) : 0);
    if (text.rfind("socket:[", 0) == 0) inodes.insert(text.substr(8, text.size() - 9));
  }
  return inodes;
}

// The bytes on the program's TCP sockets: sent and not yet acknowledged (or
// not yet sent), and received and not yet read; tcp is false when it has none.
struct TcpQueues {
  bool tcp = false;
  unsigned long sent = 0;
  unsigned long received = 0;
};

inline TcpQueues QueuesOf(pid_t pid) {
  const std::set<std::string> inodes = SocketInodes(pid);
  TcpQueues queues;
  for (const char* table : {"tcp", "tcp6"}) {
    std::istringstream lines(ReadProcFile("/proc/" + std::to_string(pid) + "/net/" + table));
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, both, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> both >> timer >> retransmits >> uid >> timeout >> inode;
      if (inodes.count(inode) == 0) continue;
      const size_t colon = both.find(':');
      queues.tcp = true;
      queues.sent += std::stoul(both.substr(0, colon), nullptr, 16);
      queues.received += std::stoul(both.substr(colon + 1), nullptr, 16);
    }
  }
  return queues;
}

}  // namespace qvtest
