// A launched program that never connects: it runs many threads, and one of
// them soon replaces the program with a new copy of itself (same arguments),
// over and over, as a launcher written in a threaded runtime may do. A close
// of its link meets it in any part of that: threads starting, an exec
// waiting for the others to go, the new copy starting.
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>
#include <vector>

int main(int, char** argv) {
  constexpr int kThreads = 24;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([] {
      for (;;) pause();
    });
  }
  std::thread([argv] {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::random_device()() % 20));
    execv("/proc/self/exe", argv);
    _exit(1);
  }).detach();
  for (;;) pause();
}
