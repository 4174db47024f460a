// Helpers shared by the test programs: private temporary folders, waiting on a
// condition with a deadline, and running a check in a child process.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace qvtest {

// A fresh folder below the process's private temporary root, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The private root made for this test process, inside the QUORVANE_TMPDIR the
// test run gave it (else TMPDIR, else /tmp); QUORVANE_TMPDIR then points at it.
const std::string& PrivateRoot();

// The same place as path, written as short as it goes: the path relative to
// the working folder where that is shorter (with "./" before a bare name, so
// that a shell does not look it up in PATH). A launched program's command line
// carries its own path and files of the test's folder, and a launch takes a
// few hundred bytes at most, wherever the tree is checked out; the program
// starts in the same working folder. Folders that do not exist yet stay as
// given.
std::string ShortPath(const std::string& path);
// A command line with each word that is an absolute path written as
// ShortPath does (words are split at blanks; quoted ones stay as they are).
std::string ShortCommand(const std::string& command);

// A parameterised row's name made of its text: each character a case name
// cannot hold (all but letters, digits and '_') becomes '_'. Rows named so keep
// the same case name in every run, which ctest -R and --gtest_filter find.
std::string RowName(std::string text);

// Removes a folder tree; missing paths are fine.
void RemoveTree(const std::string& path);

// The names in a folder, "." and ".." left out, in the order read; none for
// a folder that cannot be read.
std::vector<std::string> FolderEntries(const std::string& folder);

// The end of a test process: stops the library's record threads, once they
// have written what they still had queued, then removes the private root, so
// that nothing writes into it afterwards.
void EndTestProcess(const std::string& root);

// Polls pred until it holds or the deadline passes; returns its last value.
bool WaitUntil(const std::function<bool()>& pred,
               std::chrono::milliseconds deadline = std::chrono::seconds(20));

#ifdef QV_TEST_TIMEOUT_SECONDS
// The time ctest gives one case of a test program (QV_TEST_TIMEOUT; CI's
// sanitizer stages give 300 s). A limit on the whole of a case's run, there
// only to end a wait that never ends, takes a share of it, not a fixed time:
// it then holds where a sanitizer slows every process on a busy machine,
// and still ends the case, saying what waited, before ctest ends it without
// a word.
inline constexpr std::chrono::seconds kCaseTimeout{QV_TEST_TIMEOUT_SECONDS};
#endif

// Whether this build runs under ThreadSanitizer. A few tests do on purpose
// what it reports or does not support: a message handler that closes a device
// in signal context, threads started in a child forked from a threaded process.
#if defined(__SANITIZE_THREAD__)
#define QV_TEST_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QV_TEST_THREAD_SANITIZER 1
#endif
#endif
#ifndef QV_TEST_THREAD_SANITIZER
#define QV_TEST_THREAD_SANITIZER 0
#endif
inline constexpr bool kThreadSanitizer = QV_TEST_THREAD_SANITIZER != 0;
// Built with the address sanitizer, whose leak check runs at exit.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// ThreadSanitizer sets up a thread's signal state lazily, on the thread's
// first blocking call, and loses a signal that lands while it does so (the
// clang 14 and g++ 12 runtimes: the handler's own set-up, holding the
// signal, is overwritten by the one it interrupted). A process that hears of
// events by signals calls this on its thread before a peer may signal it:
// the set-up is done there, with every signal held back. Does nothing in
// other builds.
void SetUpSignalStateOfThisThread();

// A barrier for processes forked after it was made, in memory they share:
// each of `parties` processes arrives for generation 1, 2, ... in turn, and
// Arrive returns once all have arrived for that generation (false when they
// did not within the deadline).
class ProcessBarrier {
 public:
  explicit ProcessBarrier(int parties);
  ~ProcessBarrier();
  ProcessBarrier(const ProcessBarrier&) = delete;
  ProcessBarrier& operator=(const ProcessBarrier&) = delete;
  bool Arrive(long generation, std::chrono::milliseconds deadline = std::chrono::seconds(20));

 private:
  int parties_;
  void* shared_;
};

// Leak checks of a sanitizer build are off from here on in this process
// (for a child that leaves something allocated at exit on purpose); does
// nothing in other builds.
void DisableLeakChecks();

// Faults by a store into a page mapped without access: a real SIGSEGV, which
// neither sanitizer build stops first (a store through a null pointer is
// undefined behaviour, and the undefined-behaviour checks end the process
// there). A handler that returns runs the store again: the one the test
// installs must end the process.
void StoreIntoAnInaccessiblePage();

// Forks, runs body in the child and exits with its result (0..255); the
// parent waits and returns the raw wait status.
int RunInChild(const std::function<int()>& body);
// The same, but the child ends through exit(), so that its exit hooks run as
// a program's would; -1 (the child killed) when it has not ended in time.
int RunInChildThroughExit(const std::function<int()>& body,
                          std::chrono::milliseconds deadline = std::chrono::seconds(60));

}  // namespace qvtest
