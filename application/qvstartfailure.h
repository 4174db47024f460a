// What the program says when no environment starts: it then has no dialogs
// to alert through, and the library's start gives no reason to a caller
// without parameters. And what it adds to a failed open's message, where the
// cause can be seen from outside the library.
#pragma once

#include <string>

namespace Quorvane {

// Says on standard error why the environment may not have started, as the
// default alert would ("Quorvane Alert: " first, unless a person is at a
// terminal or logged in remotely). Its one need the program can check from
// outside is the sync folder (org.quorvane.sync in the folder QUORVANE_TMPDIR
// names, or /tmp/Quorvane), which must be there or be made, and take files.
void QVAlertStartFailure() noexcept;

// What the program says when its link cannot be opened: the error's message,
// and where the cause can be seen from outside, the cause. "Out of memory"
// with no room in /dev/shm for a SharedMemory segment says so, naming it.
// The message alone when the text cannot be made.
std::string QVOpenFailureText(const char* message, int error) noexcept;

}  // namespace Quorvane
