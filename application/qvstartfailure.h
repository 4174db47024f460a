// What the program says when no environment starts: it then has no dialogs
// to alert through, and the library's start gives no reason to a caller
// without parameters.
#pragma once

namespace Quorvane {

// Says on standard error why the environment may not have started, as the
// default alert would ("Quorvane Alert: " first, unless a person is at a
// terminal or logged in remotely). Its one need the program can check from
// outside is the sync folder (org.quorvane.sync in the folder QUORVANE_TMPDIR
// names, or /tmp/Quorvane), which must be there or be made, and take files.
void QVAlertStartFailure() noexcept;

}  // namespace Quorvane
