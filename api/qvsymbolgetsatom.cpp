// The text of a symbol atom through the atom reader of its encoding, and
// the characters of a text a symbol reader has built itself.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

#include "api/qvatomreaders.h"
#include "api/qvputtext.h"
#include "api/qvsymbolgets.h"
#include "text/qvtextencoding.h"
#include "text/qvunicode.h"

namespace {

// First capacities of a symbol's text, in characters.
constexpr int64_t kNarrowHint = 16;  // UCS-2 and UTF-8
constexpr int64_t kWideHint = 32;    // UTF-16 and UTF-32
// The ceiling handed to DeclaredWithin, so an atom whose declared length an int cannot count is
// refused before any of its text is read; each public symbol get narrows its counts to int.
constexpr int64_t kMostCharacters = INT_MAX;

}  // namespace

namespace qvsymbolread {

// Counts from the whole text. UTF-8 goes to the library counter. UTF-16 counts code points over
// bytes / 2 units. UTF-32 takes one character per 4 bytes. The other encodings divide by their
// unit size. In both wide cases the leading mark is dropped: a 12-byte UTF-32 text is 3 units,
// less the mark, so 2 characters.
bool CountCharacters(const unsigned char* text, int64_t bytes, unsigned encoding, int64_t* characters) {
  switch (encoding) {
    case ENCODING_UTF8: return QVCountUnicodePointsInUTF8String(text, bytes, characters) != 0;
    case ENCODING_UTF16: {
      // Under 2 bytes there is no whole unit, not even the mark, so the count is 0 and still
      // succeeds.
      if (bytes < 2) {
        *characters = 0;
        return true;
      }
      const auto* units = reinterpret_cast<const unsigned short*>(text);
      if (QVCountUnicodePointsInUTF16String(units, bytes / 2, characters, QV_ENDIAN_NATIVE) == 0) return false;
      *characters = std::max<int64_t>(*characters - 1, 0);
      return true;
    }
    case ENCODING_UTF32: *characters = std::max<int64_t>(bytes / 4 - 1, 0); return true;
    // The remaining encodings take one character per unit of qvputtext::UnitBytes(encoding) bytes.
    default: *characters = bytes / qvputtext::UnitBytes(encoding); return true;
  }
}

void FreeAtom(Quorvane::QVGetContainer* container, const void* atom) {
  if (atom != nullptr) DeallocAtom(container->pool, const_cast<void*>(atom), nullptr);
}

long ReadAtomText(Quorvane::QVGetContainer* container, unsigned encoding, long missing, void** text,
                  int64_t* bytes, int64_t* characters) {
  mempool_qvt* pool = container->pool;
  read_state* state = container->readState;
  device_kebab* stack = container->deviceStack;
  qv_queue_stack* queues = container->queueStack;
  *text = nullptr;
  // Every public symbol get counts its name in an int.
  if (encoding != ENCODING_ASCII) {
    // ASCII is exempt from this check. On refusal both counts are zeroed, *text stays null and
    // nothing is consumed from the atom.
    if (const long error = qvatom::DeclaredWithin(state, stack, queues, encoding, missing, kMostCharacters);
        error != 0) {
      *bytes = 0;
      *characters = 0;
      return error;
    }
  }
  switch (encoding) {
    case ENCODING_ASCII: {
      char* out = nullptr;
      // The 7-bit reader reports only a byte count; the character count is set to the same value.
      const long error = QVGet7BitAtom_1(pool, state, stack, queues, &out, bytes, nullptr);
      *text = out;
      *characters = *bytes;
      return error;
    }
    case ENCODING_BYTES: {
      unsigned char* out = nullptr;
      // The missing-character code reaches the byte reader, which owns the substitution for
      // characters it cannot hold.
      const long error = QVGet8BitAtom_(pool, state, stack, queues, &out, bytes, characters, missing, 0);
      *text = out;
      return error;
    }
    case ENCODING_UCS2: {
      uint16_t* out = nullptr;
      const long error = QVGetUCS2Atom_(pool, state, stack, queues, &out, bytes, characters, kNarrowHint);
      *text = out;
      return error;
    }
    case ENCODING_UTF8: {
      unsigned char* out = nullptr;
      const long error = QVGetUTF8Atom_(pool, state, stack, queues, &out, bytes, characters, kNarrowHint);
      *text = out;
      return error;
    }
    case ENCODING_UTF16: {
      uint16_t* out = nullptr;
      const long error = QVGetUTF16Atom_(pool, state, stack, queues, &out, bytes, characters, kWideHint);
      *text = out;
      return error;
    }
    default: {
      uint32_t* out = nullptr;
      const long error = QVGetUTF32Atom_(pool, state, stack, queues, &out, bytes, characters, kWideHint);
      *text = out;
      return error;
    }
  }
}

}  // namespace qvsymbolread
