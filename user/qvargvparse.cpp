// Parsing an argument vector against an option table.
#include "user/qvargvparse.h"

#include <cstdint>
#include <cstring>
#include <new>

#include "user/qvargvstrings.h"
#include "utilities/qvclibmemory.h"
#include "utilities/qvdecimal.h"

namespace {

// The number of slots in the words array handed to qvas__string_to_argv_sep for one list entry.
constexpr int kMaxListWords = 32;
// Comma, space and tab all separate the words of a list entry.
constexpr char kListSeparators[] = ", \t";

// Folds only ASCII letters; all other bytes compare as they are.
char FoldUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Both strings must end together: "ab" against "AB" is true, but "ab" against "abc" is false
// because the final check compares '\0' with 'c'.
bool SameIgnoringCaseQ(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    if (FoldUpper(*a) != FoldUpper(*b)) return false;
  }
  return *a == *b;
}

// The table ends at the row whose name is null, and the first row that matches wins.
const qvoption_row* FindRow(const qvoption_row* table, const char* entry) {
  for (const qvoption_row* row = table; row->name != nullptr; ++row) {
    if (SameIgnoringCaseQ(row->name, entry)) return row;
  }
  return nullptr;
}

// Rows whose value is -1 are skipped, so they can never be chosen.
bool FindMode(const qvmode_row* table, const char* word, uint64_t* value) {
  if (table == nullptr) return false;
  for (const qvmode_row* row = table; row->name != nullptr; ++row) {
    if (row->value != -1 && SameIgnoringCaseQ(row->name, word)) {
      *value = static_cast<uint64_t>(row->value);
      return true;
    }
  }
  return false;
}

// An option word: "RV" (any case) stands for the names' own two-letter prefix.
bool ApplyOptionWord(const qvoptionword_row* table, const char* word, uint64_t* value) {
  if (table == nullptr) return false;
  // With the prefix, the first two letters on both sides are ignored: "rvXY" matches a row named
  // "ABXY". Rows shorter than two letters never match this way.
  const bool prefixed = FoldUpper(word[0]) == 'R' && FoldUpper(word[1]) == 'V';
  for (const qvoptionword_row* row = table; row->name != nullptr; ++row) {
    const bool match = prefixed ? std::strlen(row->name) >= 2 && SameIgnoringCaseQ(word + 2, row->name + 2)
                                : SameIgnoringCaseQ(word, row->name);
    if (match) {
      *value = (*value & ~row->mask) | row->value;
      return true;
    }
  }
  return false;
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // 99 is at least any base, so the digit loop stops there.
  return 99;
}

// One or more digits of base; a number that does not fit 64 bits is refused
// rather than wrapped into unrelated option bits.
bool ReadDigits(const char** p, unsigned base, uint64_t* out) {
  uint64_t value = 0;
  const char* q = *p;
  // Each digit goes through qvdecimal::Append with a limit of UINT64_MAX; a false return refuses
  // the whole number.
  for (; DigitValue(*q) < static_cast<int>(base); ++q) {
    if (!qvdecimal::Append(&value, static_cast<unsigned>(DigitValue(*q)), base, UINT64_MAX)) return false;
  }
  // No digits at all is a failure; *p and *out change only on success.
  if (q == *p) return false;
  *p = q;
  *out = value;
  return true;
}

unsigned BasePrefix(const char* p) {
  // "0" on its own has '\0' as its second byte, so it reads as decimal.
  if (p[0] != '0') return 0;
  if (p[1] == 'x' || p[1] == 'X') return 16;
  if (p[1] == 'b' || p[1] == 'B') return 2;
  return 0;
}

// N, or N|M meaning "keep the bits of M, then set N"; in decimal, 0x hex or 0b
// binary (the part after the bar may repeat the prefix).
bool ApplyNumber(const char* word, uint64_t* value) {
  // An empty word sets the value to 0.
  if (*word == '\0') {
    *value = 0;
    return true;
  }
  unsigned base = BasePrefix(word);
  const char* p = word;
  if (base != 0) {
    p += 2;
  } else {
    base = 10;
  }
  uint64_t number = 0;
  if (!ReadDigits(&p, base, &number)) return false;
  if (*p == '\0') {
    *value = number;
    return true;
  }
  if (*p != '|') return false;
  ++p;
  // The part after the bar skips a prefix only when it names the same base: "0x1|0xff" reads ff as
  // hex.
  if (base != 10 && BasePrefix(p) == base) p += 2;
  uint64_t mask = 0;
  if (!ReadDigits(&p, base, &mask) || *p != '\0') return false;
  *value = (*value & mask) | number;
  return true;
}

enum class ListAnswer { kAccepted, kInvalid, kNoMemory };

// Every word of the entry changes the value; an invalid word puts the value
// back as it was before the entry.
ListAnswer ApplyOptionList(const qvoption_row& row, const char* entry, const mempool_qvt* pool) {
  const size_t length = std::strlen(entry);
  qvmempool_allocate_fn allocate = pool != nullptr ? pool->allocate : qvstd_clib_allocator;
  qvmempool_deallocate_fn deallocate = pool != nullptr ? pool->deallocate : qvstd_clib_deallocator;
  if (allocate == nullptr || deallocate == nullptr) return ListAnswer::kNoMemory;
  // The split words are written into this copy, which needs room for the terminator.
  auto* copy = static_cast<char*>(allocate(length + 1));
  if (copy == nullptr) return ListAnswer::kNoMemory;
  char* words[kMaxListWords];
  const long count = qvas__string_to_argv_sep(entry, copy, words, kMaxListWords, kListSeparators);
  auto* value = static_cast<uint64_t*>(row.destination);
  // Words are applied to a working copy, so a rejected word leaves the destination untouched; with
  // no destination, the result is worked out from 0 and then dropped.
  uint64_t changed = value != nullptr ? *value : 0;
  const auto* table = static_cast<const qvoptionword_row*>(row.table);
  ListAnswer answer = ListAnswer::kAccepted;
  for (long i = 0; i < count; ++i) {
    // An option word is tried before a number.
    if (!ApplyOptionWord(table, words[i], &changed) && !ApplyNumber(words[i], &changed)) {
      answer = ListAnswer::kInvalid;
      break;
    }
  }
  // Freed on every path that reaches the allocation.
  deallocate(copy);
  if (answer == ListAnswer::kAccepted && value != nullptr) *value = changed;
  return answer;
}

}  // namespace

// A count that needs more than kInlineWords words gets zeroed heap storage; if that allocation
// fails, count_ stays 0, and Set, Clear and Test then ignore every index.
bool QVArgvUsedSet::Reset(long count) noexcept {
  if (count < 0) count = 0;
  // Rounds up to whole 64-bit words: 130 entries need 3.
  const long words = (count + 63) / 64;
  heap_.reset();
  inline_[0] = inline_[1] = 0;
  count_ = 0;
  if (words > kInlineWords) {
    heap_.reset(new (std::nothrow) uint64_t[static_cast<size_t>(words)]());
    if (heap_ == nullptr) return false;
  }
  count_ = count;
  return true;
}

void QVArgvUsedSet::Set(long index) noexcept {
  // Indexes outside 0..count_-1 are ignored; index 70 is bit 6 of word 1.
  if (index >= 0 && index < count_) Words()[index / 64] |= uint64_t{1} << (index % 64);
}

void QVArgvUsedSet::Clear(long index) noexcept {
  if (index >= 0 && index < count_) Words()[index / 64] &= ~(uint64_t{1} << (index % 64));
}

bool QVArgvUsedSet::Test(long index) const noexcept {
  return index >= 0 && index < count_ && ((Words()[index / 64] >> (index % 64)) & 1) != 0;
}

long _parse_argv(long argc, char** argv, const qvoption_row* table, long* leftover, QVArgvUsedSet* used,
                 const mempool_qvt* pool) {
  QVArgvUsedSet local;
  if (used == nullptr) used = &local;
  // A null argv or a negative argc is treated as an empty vector.
  if (argv == nullptr || argc < 0) argc = 0;
  if (!used->Reset(argc)) return kParseArgvNoMemory;
  // Only when leftover is given and is not negative are unused entries moved to the front of argv;
  // their count is stored there.
  const bool compact = leftover != nullptr && *leftover >= 0;
  const bool have_table = table != nullptr && table->name != nullptr;
  long kept = 0;
  long result = 0;
  const qvoption_row* expecting = nullptr;  // the row whose value comes next
  // Also stops at the first null entry.
  for (long i = 0; i < argc && argv[i] != nullptr; ++i) {
    char* const entry = argv[i];
    // An entry equal to an option name is always taken as an option, even when a value is
    // expected.
    if (const qvoption_row* row = have_table ? FindRow(table, entry) : nullptr) {
      used->Set(i);
      if (row->kind == QVOPTION_FLAG) {
        // A flag counts its occurrences in an int64_t destination.
        if (row->destination != nullptr) ++*static_cast<int64_t*>(row->destination);
        // The result is the last nonzero result of any accepted row.
        if (row->result != 0) result = row->result;
        expecting = nullptr;
      } else {
        expecting = row;
      }
      continue;
    }
    if (expecting != nullptr) {
      const qvoption_row& row = *expecting;
      bool accepted = true;
      switch (row.kind) {
        case QVOPTION_TEXT:
          // Stores a pointer into argv, not a copy.
          if (row.destination != nullptr) *static_cast<const char**>(row.destination) = entry;
          expecting = nullptr;
          break;
        case QVOPTION_WORD: {
          uint64_t mode = 0;
          accepted = FindMode(static_cast<const qvmode_row*>(row.table), entry, &mode);
          if (accepted && row.destination != nullptr) *static_cast<uint64_t*>(row.destination) = mode;
          // A word found in no mode row ends the expectation below, and the entry is left over.
          if (accepted) expecting = nullptr;
          break;
        }
        case QVOPTION_LIST: {
          const ListAnswer answer = ApplyOptionList(row, entry, pool);
          if (answer == ListAnswer::kNoMemory) return kParseArgvNoMemory;
          // Accepted words keep the option open: the next entry may carry more.
          accepted = answer == ListAnswer::kAccepted;
          break;
        }
        // Other kinds consume the entry without storing anything or setting the result.
        default:
          expecting = nullptr;
          used->Set(i);
          continue;
      }
      if (accepted) {
        used->Set(i);
        if (row.result != 0) result = row.result;
        continue;
      }
    }
    // An entry that no option took: it ends any pending expectation and is kept as a leftover.
    expecting = nullptr;
    if (compact) argv[kept++] = entry;
  }
  if (compact) *leftover = kept;
  return result;
}

// Runs without leftover compaction and without a caller's used set, and passes no pool, so lists
// use the C library allocator.
long parse_argv(long argc, char** argv, const qvoption_row* table) {
  return _parse_argv(argc, argv, table, nullptr, nullptr, nullptr);
}
