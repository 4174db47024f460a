// What the POSIX and System V segments share in their making and teardown.
#pragma once

#include <sys/types.h>

#include <cerrno>

namespace Quorvane {

inline constexpr mode_t kSegmentMode = 0644;

// Keeps the errno of the first failing step of a multi-step teardown.
class FirstFailure {
 public:
  void Step(int result) {
    if (result != 0 && !failed_) {
      failed_ = true;
      error_ = errno;
    }
  }
  int Result() const {
    if (!failed_) return 0;
    errno = error_;
    return -1;
  }

 private:
  bool failed_ = false;
  int error_ = 0;
};

}  // namespace Quorvane
