// The name under which the system knows a POSIX shared-memory object.
#pragma once

#include "utilities/qvobject.h"

namespace Quorvane::platform {

// Turns an IPC name ("/tmp/" + segment name) into a name the system's
// shared-memory call accepts. Every process maps a name the same way.
QVString PosixSharedMemoryName(const QVString& ipcName);

// The folder that holds the objects, as a person would look for it.
const char* PosixSharedMemoryFolder();

// Whether POSIX shared-memory objects can be made here. Asked without making
// one: a process killed while it asks leaves nothing behind.
bool PosixSharedMemoryUsableQ();

}  // namespace Quorvane::platform
