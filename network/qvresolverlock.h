// The library's calls into the C library's name resolver go one at a time.
// The resolver is thread-safe behind locks of its own that a thread sanitizer
// cannot see (two lookups at once were reported as a race on its shared
// tables), and gethostbyname answers in static storage. Lookups here come
// before a connect or a listen, seldom and from few threads.
#pragma once

#include <mutex>

namespace Quorvane {

// Held across one resolver call and the reading of its answer.
[[nodiscard]] std::unique_lock<std::mutex> HoldResolver();

}  // namespace Quorvane
