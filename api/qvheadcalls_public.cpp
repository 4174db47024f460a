// Public function gets, checks and head tests. Gets hand out the head (given
// back with the symbol releases) and the argument count; checks consume what
// they read; tests put the input back when the head or count differ.
#include <climits>
#include <cstdint>

#include "api/qvcalldiscipline.h"
#include "api/qvheadcalls.h"
#include "api/qvsymbolgets.h"
#include "quorvane.h"

namespace {

// The largest argument count a caller's count field holds: an int when the
// caller gives one, else no limit (nothing is narrowed).
int64_t MostFor(const int* count) { return count != nullptr ? INT_MAX : INT64_MAX; }

// Runs read inside qvcall::Get on a container over the link. The reader fills a long count,
// bounded by MostFor(count), and returns its code. GetHead passes that code back through
// qvcall::Get and hands the count to the caller.
template <class Read>
int GetHead(QVLink* link, int* count, Read&& read) noexcept {
  return qvcall::Get(link, [&](QVLink* k) {
    Quorvane::QVGetContainer container(k);
    long arguments = 0;
    // The bound follows where the count goes. It is INT_MAX when the int cast below will receive
    // the count, and INT64_MAX when the caller gave no count and nothing is narrowed.
    const long code = read(&container, &arguments, MostFor(count));
    // Written whatever the code. A reader that never set arguments leaves the caller 0.
    if (count != nullptr) *count = static_cast<int>(arguments);
    return code;
  });
}

// A WithArgCount test wants the caller's positive count, else none at all.
long Expected(const int* count) { return count != nullptr && *count > 0 ? *count : 0; }

// A test of the head and count: the count read, or the expected count when
// the test failed before reading it, goes back to the caller.
template <class Compare>
int TestHead(QVLink* link, int* count, long expected, Compare&& compare) noexcept {
  // The compare may overwrite wanted with the count it read; whatever wanted holds at the end goes
  // back. For example, with *count 3, a WithArgCount test sends 3. If the head differs before the
  // count is read, the caller gets 3 back unchanged.
  long wanted = expected;
  const int64_t most = MostFor(count);
  const int result =
      qvheads::Test(link, [&](Quorvane::QVGetContainer* c) { return compare(c, &wanted, most); });
  // Narrowed only when the caller gave a count, and then most was INT_MAX.
  if (count != nullptr) *count = static_cast<int>(wanted);
  return result;
}

// Adapts a check that also takes the head and its length to the three-argument compare that
// TestHead calls.
template <class Unit, class Check>
int TestWideHead(QVLink* link, const Unit* head, int length, int* count, long expected, Check check) noexcept {
  return TestHead(link, count, expected, [&](Quorvane::QVGetContainer* c, long* wanted, int64_t most) {
    return check(c, head, length, wanted, most);
  });
}

}  // namespace

// The head is nulled first, so a caller whose get fails before the reader sets it finds null
// rather than a stale pointer.
int RVGetFunction(QVLink* link, const char** head, int* count) QV_NOEXCEPT {
  if (head != nullptr) *head = nullptr;
  return GetHead(link, count, [&](Quorvane::QVGetContainer* c, long* n, int64_t most) {
    return QVGetFunction_(c, head, n, most);
  });
}

// Same shape as RVGetFunction, except that the reader also fills *length alongside the head.
int RVGetUCS2Function(QVLink* link, const unsigned short** head, int* length, int* count) QV_NOEXCEPT {
  if (head != nullptr) *head = nullptr;
  return GetHead(link, count,
                 [&](Quorvane::QVGetContainer* c, long* n, int64_t most) {
                   return QVGetUCS2Function_(c, head, length, n, most);
                 });
}

int RVGetUTF8Function(QVLink* link, const unsigned char** head, int* length, int* count) QV_NOEXCEPT {
  if (head != nullptr) *head = nullptr;
  return GetHead(link, count,
                 [&](Quorvane::QVGetContainer* c, long* n, int64_t most) {
                   return QVGetUTF8Function_(c, head, length, n, most);
                 });
}

int RVGetUTF16Function(QVLink* link, const unsigned short** head, int* length, int* count) QV_NOEXCEPT {
  if (head != nullptr) *head = nullptr;
  return GetHead(link, count,
                 [&](Quorvane::QVGetContainer* c, long* n, int64_t most) {
                   return QVGetUTF16Function_(c, head, length, n, most);
                 });
}

int RVGetUTF32Function(QVLink* link, const unsigned int** head, int* length, int* count) QV_NOEXCEPT {
  if (head != nullptr) *head = nullptr;
  return GetHead(link, count,
                 [&](Quorvane::QVGetContainer* c, long* n, int64_t most) {
                   return QVGetUTF32Function_(c, head, length, n, most);
                 });
}

// The caller's count, or a local when none is given, is set to -1 before the check. That is the
// same expected value that RVTestHead and the wide tests without WithArgCount pass.
int RVCheckFunction(QVLink* link, const char* head, long* count) QV_NOEXCEPT {
  long any = -1;
  long* wanted = count != nullptr ? count : &any;
  *wanted = -1;
  return RVCheckFunctionWithArgCount(link, head, wanted);
}

// *count is both the expected value going in and the checked value coming out. A null count means
// an expected value of 0 and nothing written back. Unlike the tests, no bound is passed here.
int RVCheckFunctionWithArgCount(QVLink* link, const char* head, long* count) QV_NOEXCEPT {
  long wanted = count != nullptr ? *count : 0;
  const int result = qvcall::Get(link, [&](QVLink* k) {
    Quorvane::QVGetContainer container(k);
    return QVCheckFunctionWithArgCount_(&container, head, &wanted);
  });
  // Written after qvcall::Get returns, whatever the result was.
  if (count != nullptr) *count = wanted;
  return result;
}

int RVTestHead(QVLink* link, const char* head, int* count) QV_NOEXCEPT {
  return TestHead(link, count, -1,
                  [&](Quorvane::QVGetContainer* c, long* n, int64_t most) {
                    return QVCheckFunctionWithArgCount_(c, head, n, most);
                  });
}

// Expected turns *count into the wanted count. For example, 2 gives 2, while 0, -5 or a null count
// all give 0.
int RVTestHeadWithArgCount(QVLink* link, const char* head, int* count) QV_NOEXCEPT {
  return TestHead(link, count, Expected(count),
                  [&](Quorvane::QVGetContainer* c, long* n, int64_t most) {
                    return QVCheckFunctionWithArgCount_(c, head, n, most);
                  });
}

int RVTestUCS2Head(QVLink* link, const unsigned short* head, int length, int* count) QV_NOEXCEPT {
  return TestWideHead(link, head, length, count, -1, QVCheckUCS2FunctionWithArgCount_);
}

int RVTestUTF8Head(QVLink* link, const unsigned char* head, int length, int* count) QV_NOEXCEPT {
  return TestWideHead(link, head, length, count, -1, QVCheckUTF8FunctionWithArgCount_);
}

int RVTestUTF16Head(QVLink* link, const unsigned short* head, int length, int* count) QV_NOEXCEPT {
  return TestWideHead(link, head, length, count, -1, QVCheckUTF16FunctionWithArgCount_);
}

int RVTestUTF32Head(QVLink* link, const unsigned int* head, int length, int* count) QV_NOEXCEPT {
  return TestWideHead(link, head, length, count, -1, QVCheckUTF32FunctionWithArgCount_);
}

int RVTestUCS2HeadWithArgCount(QVLink* link, const unsigned short* head, int length, int* count) QV_NOEXCEPT {
  return TestWideHead(link, head, length, count, Expected(count), QVCheckUCS2FunctionWithArgCount_);
}

int RVTestUTF8HeadWithArgCount(QVLink* link, const unsigned char* head, int length, int* count) QV_NOEXCEPT {
  return TestWideHead(link, head, length, count, Expected(count), QVCheckUTF8FunctionWithArgCount_);
}

int RVTestUTF16HeadWithArgCount(QVLink* link, const unsigned short* head, int length, int* count) QV_NOEXCEPT {
  return TestWideHead(link, head, length, count, Expected(count), QVCheckUTF16FunctionWithArgCount_);
}

int RVTestUTF32HeadWithArgCount(QVLink* link, const unsigned int* head, int length, int* count) QV_NOEXCEPT {
  return TestWideHead(link, head, length, count, Expected(count), QVCheckUTF32FunctionWithArgCount_);
}
