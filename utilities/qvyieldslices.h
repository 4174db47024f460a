// The slices of a wait that asks a yield function between them. Without a
// yield function nothing but the awaited event can end the wait, so it is
// one sleep without limit. With one, the slices start short, so that a yield
// function that ends the wait is heard soon, and double up to 20 ms: a wait
// of minutes then wakes some fifty times a second, not a thousand, and the
// yield function is still asked within 20 ms.
#pragma once

#include <algorithm>

namespace Quorvane {

class QVYieldSlices {
 public:
  static constexpr long kFirstMicroseconds = 100;
  static constexpr long kLongestMicroseconds = 20000;

  explicit QVYieldSlices(bool yielding) : next(yielding ? kFirstMicroseconds : -1) {}

  // The next slice in microseconds; -1 without limit.
  long Next() {
    const long slice = next;
    if (next > 0) next = std::min(next * 2, kLongestMicroseconds);
    return slice;
  }

 private:
  long next;
};

}  // namespace Quorvane
