// The global allocation functions of a test program, replaced so that the
// test sees every request (to count them, or to refuse a chosen one): every
// plain form goes through one operator new that asks
// qvtest::RefuseAllocation, and memory from any form goes back through the
// matching one. Included by one file of a test program, which defines
// RefuseAllocation. Not under ThreadSanitizer, which owns these functions.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

#include "support/qvtest.h"

namespace qvtest {

// True to refuse this request (with std::bad_alloc, or null for the
// nothrow forms).
bool RefuseAllocation(std::size_t size) noexcept;

}  // namespace qvtest

#if !QV_TEST_THREAD_SANITIZER
void* operator new(std::size_t size) {
  if (qvtest::RefuseAllocation(size)) throw std::bad_alloc();
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
// The replacement new above takes its memory from malloc.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif
