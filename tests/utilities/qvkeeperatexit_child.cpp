// A program whose own exit hook, run after the keeper of children has
// stopped its thread at exit, asks the keeper to keep one more child. It
// exits 0 when the keeper refuses (the caller then reaps on SIGCHLD), 3 when
// the keeper took the child and so started a thread that nothing would join,
// 4 when it could not set itself up.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "utilities/platform/qvchildend.h"
#include "utilities/qvchildreaper.h"

namespace {

using Quorvane::QVChildReaper;

const int kOwner = 0;

// A child that ends when the byte comes or its pipe closes, and its process
// descriptor; the pipe's writing end goes to *release.
pid_t Start(int* descriptor, int* release) {
  int go[2];
  if (pipe(go) != 0) _exit(4);
  const pid_t pid = fork();
  if (pid < 0) _exit(4);
  if (pid == 0) {
    close(go[1]);
    char byte = 0;
    _exit(read(go[0], &byte, 1) == 1 ? 0 : 1);
  }
  close(go[0]);
  *release = go[1];
  int err = 0;
  *descriptor = Quorvane::platform::OpenChildEndDescriptor(pid, &err);
  if (*descriptor < 0) _exit(4);
  return pid;
}

void KeepDuringExit() {
  int descriptor = -1;
  int release = -1;
  const pid_t pid = Start(&descriptor, &release);
  const bool kept = QVChildReaper::keep(pid, descriptor, &kOwner, false);
  close(release);
  close(descriptor);
  if (!kept) waitpid(pid, nullptr, 0);
  _exit(kept ? 3 : 0);
}

}  // namespace

int main() {
  // Registered before the keeper's own hook, so run after it.
  if (atexit(&KeepDuringExit) != 0) _exit(4);
  int descriptor = -1;
  int release = -1;
  const pid_t pid = Start(&descriptor, &release);
  if (!QVChildReaper::keep(pid, descriptor, &kOwner, false)) _exit(4);
  // The child stays running: the keeper's thread waits for it at exit, and
  // the child ends once this process is gone and its pipe with it.
  return 0;
}
