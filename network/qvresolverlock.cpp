/*
 * One function-local mutex, made on first call, serializes resolver lookups.
 */
#include "network/qvresolverlock.h"

namespace Quorvane {

std::unique_lock<std::mutex> HoldResolver() {
  static std::mutex resolver;
  return std::unique_lock<std::mutex>(resolver);
}

}  // namespace Quorvane
