// SIGPIPE as the program had it before the library first set its own (the
// library ignores it, or handles it, while it has links). A child the library
// launches starts with the program's disposition, not the library's: a
// program that ignores SIGPIPE in the child breaks the pipelines it runs,
// whose writers must end quietly when their reader goes.
#pragma once

namespace Quorvane {

// Called before each change of SIGPIPE by the library; the first call keeps
// the disposition in force then.
void QVNoteHostSigpipe() noexcept;

// Called when the library gives SIGPIPE back (its last manager's end): the
// next change keeps the disposition in force then, which the program may
// have set since.
void QVForgetHostSigpipe() noexcept;

// In a child between fork and exec (only calls safe there): SIGPIPE ignored
// when the program had ignored it itself, its default action otherwise.
void QVRestoreHostSigpipeInChild() noexcept;

}  // namespace Quorvane
