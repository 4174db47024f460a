// Symbol readers: a plain symbol is read as text in the caller's encoding; a
// dictionary-coded symbol is looked up in the link's symbol dictionary and
// written out in that encoding. Either way the link's replacement for reading
// runs on the result. Function heads are the same, after the function token.
#include <cstdint>
#include <cstring>

#include "api/qvcodecread.h"
#include "api/qvputtext.h"
#include "api/qvsymbolgets.h"
#include "api/qvsymbolreplacement.h"
#include "api/qvtokentypes.h"
#include "text/qvtextencoding.h"
#include "text/qvunicode.h"
#include "text/qvutf8string.h"
#include "utilities/qvdecimal.h"

namespace {

// Error codes the readers below return or set on the read state: kOutOfSequence when the token is
// not the kind asked for, kNoMemory when an atom cannot be allocated, and the other two as each
// table below assigns them.
constexpr long kInconsistent = 2;
constexpr long kOutOfSequence = 3;
constexpr long kNoMemory = 8;
constexpr long kUnknownSymbol = 53;

using qvsymbolread::DictionaryCodes;
using qvsymbolread::FreeAtom;

// The narrow table puts the two codes the other way round from the wide and head tables, so the
// same dictionary failure yields a different code for 7-bit and byte symbols than for UCS-2, the
// UTF forms and heads.
constexpr DictionaryCodes kNarrowSymbolCodes{kInconsistent, kUnknownSymbol};  // 7-bit and byte symbols
constexpr DictionaryCodes kWideSymbolCodes{kUnknownSymbol, kInconsistent};    // UCS-2 and the UTF forms
constexpr DictionaryCodes kHeadCodes{kUnknownSymbol, kInconsistent};          // every function head

// An empty name, as the atom readers give one: nothing but the byte-order
// mark in the wide forms, then two zero units. 0 or 8.
long EmptyName(Quorvane::QVGetContainer* container, unsigned encoding, void** name, int64_t* bytes,
               int64_t* characters) {
  // The text part holds only the byte-order mark: one unit in UTF-16 and UTF-32, no bytes in any
  // other encoding.
  const int64_t unit = qvputtext::UnitBytes(encoding);
  const bool marked = encoding == ENCODING_UTF16 || encoding == ENCODING_UTF32;
  const uint64_t size = marked ? static_cast<uint64_t>(unit) : 0;
  // Two extra units are allocated so the name always ends in two zero units, even when it has no
  // text.
  auto* atom = static_cast<unsigned char*>(AllocAtom(container->pool, size + 2 * unit, nullptr, nullptr));
  if (atom == nullptr) return kNoMemory;
  // Zeroing the whole atom writes both terminating units; in the unmarked encodings it is all the
  // atom holds.
  std::memset(atom, 0, size + 2 * unit);
  const uint16_t mark16 = 0xFEFF;
  const uint32_t mark32 = 0xFEFF;
  // The mark is copied as a native-order value, so it reads as 0xFEFF in the same byte order the
  // name's units are later read in.
  if (encoding == ENCODING_UTF16) std::memcpy(atom, &mark16, sizeof mark16);
  if (encoding == ENCODING_UTF32) std::memcpy(atom, &mark32, sizeof mark32);
  *name = atom;
  *bytes = static_cast<int64_t>(size);
  *characters = 0;
  return 0;
}

// A dictionary name written out in the encoding, into an atom with two zero
// units behind it: 0, unrepresentable, or 8. Every encoding holds an empty
// name.
long EncodeName(Quorvane::QVGetContainer* container, const Quorvane::QVUTF8String& text, unsigned encoding,
                long unrepresentable, void** name, int64_t* bytes, int64_t* characters) {
  // An empty name skips the count and representability checks and goes straight to the empty form.
  if (text.getLengthOfBytes() == 0) return EmptyName(container, encoding, name, bytes, characters);
  // Counted from the bytes: a dictionary loaded from a raw table counts a
  // name's bytes as its characters.
  int64_t count = 0;
  // The count is needed for the byte form's size and as the fallback character count at the end,
  // so a failed count makes the name unrepresentable rather than miscounted.
  if (QVCountUnicodePointsInUTF8String(text.bytes(), static_cast<int64_t>(text.getLengthOfBytes()), &count) == 0) {
    return unrepresentable;
  }
  const int64_t unit = qvputtext::UnitBytes(encoding);
  uint64_t size = 0;
  bool representable = true;
  switch (encoding) {
    // Only ASCII, byte and UCS-2 can refuse a name; UTF-8 and UTF-16 take any name, and every
    // other encoding falls to the UTF-32 size.
    case ENCODING_ASCII: representable = text.willEncodeInASCIIEncoding(); size = text.getLengthOfBytes(); break;
    case ENCODING_BYTES: representable = text.willEncodeInByteEncoding(); size = static_cast<uint64_t>(count); break;
    case ENCODING_UCS2:
      representable = text.willEncodeInUCS2Encoding();
      if (representable) size = text.numberOfBytesForUCS2Encoding();
      break;
    case ENCODING_UTF8: size = text.getLengthOfBytes(); break;
    case ENCODING_UTF16: size = text.numberOfBytesForUTF16Encoding(); break;
    default: size = text.numberOfBytesForUTF32Encoding(); break;
  }
  if (!representable) return unrepresentable;
  // The text size plus two zero units, as in the empty form.
  auto* atom = static_cast<unsigned char*>(AllocAtom(container->pool, size + 2 * unit, nullptr, nullptr));
  if (atom == nullptr) return kNoMemory;
  std::memset(atom, 0, size + 2 * unit);
  if (size > 0) {
    switch (encoding) {
      case ENCODING_ASCII:
      case ENCODING_UTF8: std::memcpy(atom, text.bytes(), size); break;
      // One output byte per code point: size was set to count, so the loop writes exactly as many
      // bytes as the name has characters.
      case ENCODING_BYTES: {
        // Every character is below 256: its code is its byte.
        const unsigned char* p = text.bytes();
        int64_t left = static_cast<int64_t>(text.getLengthOfBytes());
        for (uint64_t i = 0; i < size; ++i) {
          unsigned int code = 0;
          // Each call decodes the next UTF-8 sequence from p; only the code's low byte is stored.
          QVNextUTF32FromUTF8String(&p, &left, &code);
          atom[i] = static_cast<unsigned char>(code);
        }
        break;
      }
      case ENCODING_UCS2: text.convertToUCS2Encoding(reinterpret_cast<unsigned short*>(atom), size); break;
      case ENCODING_UTF16: text.convertToUTF16Encoding(reinterpret_cast<unsigned short*>(atom), size); break;
      default: text.convertToUTF32Encoding(reinterpret_cast<unsigned int*>(atom), size); break;
    }
  }
  *name = atom;
  *bytes = static_cast<int64_t>(size);
  // When the characters cannot be counted in the written encoding, the count from the UTF-8 text
  // stands in.
  if (!qvsymbolread::CountCharacters(atom, *bytes, encoding, characters)) *characters = count;
  return 0;
}

// Replacement for reading on a name just read, with 64-bit counts.
long Replace(Quorvane::QVGetContainer* container, unsigned encoding, void** name, int64_t* bytes,
             int64_t* characters) {
  // The replacement takes long counts, so the 64-bit values go through long and back; the read
  // direction is QVSYMBOL_GET.
  long b = static_cast<long>(*bytes);
  long c = static_cast<long>(*characters);
  const long error = QVDoSymbolReplacement_(container->pool, container->readState, name, &b, &c,
                                            container->variantEnv, static_cast<int>(encoding), QVSYMBOL_GET);
  *bytes = b;
  *characters = c;
  return error;
}

template <class Unit>
long ReadInto(Quorvane::QVGetContainer* container, unsigned encoding, const Unit** name, long* bytes,
              long* characters, long missing, DictionaryCodes codes) {
  // The outputs are written even when ReadSymbol fails, in which case they hold what it left
  // there.
  void* text = nullptr;
  int64_t b = 0;
  int64_t c = 0;
  const long error = qvsymbolread::ReadSymbol(container, encoding, &text, &b, &c, missing, codes);
  // A caller that passes no name pointer still consumes the symbol, and the atom is given back at
  // once so nothing leaks.
  if (name != nullptr) {
    *name = static_cast<const Unit*>(text);
  } else {
    FreeAtom(container, text);  // nowhere to hand it: the symbol is read and dropped
  }
  // Bytes and characters are narrowed to long for the callers' signatures.
  if (bytes != nullptr) *bytes = static_cast<long>(b);
  if (characters != nullptr) *characters = static_cast<long>(c);
  return error;
}

// A head: the function token and its count, then the head symbol.
template <class Unit>
long ReadHead(Quorvane::QVGetContainer* container, unsigned encoding, const Unit** head, int64_t* bytes,
              int64_t* characters, long* count, int64_t most) {
  // The function token is read before the head symbol; a head read on its own would fail with the
  // token still pending.
  int64_t arguments = 0;
  if (const long error = qvsymbolread::ReadFunctionToken(container, &arguments, most); error != 0) return error;
  // The argument count is handed out before the head is read, so the caller has it even if the
  // symbol read fails.
  if (count != nullptr) *count = static_cast<long>(arguments);
  void* text = nullptr;
  // Heads always use '?' for the missing character and the head codes, whatever the encoding.
  const long error = qvsymbolread::ReadSymbol(container, encoding, &text, bytes, characters, '?', kHeadCodes);
  if (head != nullptr) {
    *head = static_cast<const Unit*>(text);
  } else {
    FreeAtom(container, text);
  }
  return error;
}

template <class Unit>
long ReadHeadWithLength(Quorvane::QVGetContainer* container, unsigned encoding, const Unit** head, int* length,
                        long* count, int64_t most) {
  // The caller wants units, not bytes: UCS-2 counts characters, UTF-8 counts bytes, and the other
  // encodings divide bytes by the unit size.
  int64_t bytes = 0;
  int64_t characters = 0;
  long error = ReadHead(container, encoding, head, &bytes, &characters, count, most);
  // For example, a UTF-8 head of 7 bytes yields length 7, whatever its character count.
  const int64_t units = encoding == ENCODING_UCS2   ? characters
                        : encoding == ENCODING_UTF8 ? bytes
                                                    : bytes / qvputtext::UnitBytes(encoding);
  int narrowed = 0;
  // The overflow check replaces the result only when the read itself succeeded; an earlier error
  // is kept as it is.
  if (!qvdecimal::Narrow(units, &narrowed) && error == 0) {
    // A head longer than an int counts is refused, and not handed out.
    if (head != nullptr) {
      // The caller never receives a head it was told is invalid, so the atom is freed and the
      // pointer cleared.
      FreeAtom(container, *head);
      *head = nullptr;
    }
    error = rs__set_error(container->readState, kInconsistent);
  }
  // On an overflow, length gets narrowed as Narrow left it (it starts at 0).
  if (length != nullptr) *length = narrowed;
  return error;
}

}  // namespace

namespace qvsymbolread {

// QVGetType_ is used here, not the raw type, so only a function token passes.
long ReadFunctionToken(Quorvane::QVGetContainer* container, int64_t* arguments, int64_t most) {
  read_state* state = container->readState;
  uint64_t type = 0;
  if (const long error = QVGetType_(state, container->deviceStack, container->queueStack, &type); error != 0) {
    return error;
  }
  if (type != TOK_FUNCTION) return rs__set_error(state, kOutOfSequence);
  if (const long error = QVGetArgCount_(state, container->deviceStack, container->queueStack, arguments);
      error != 0) {
    return error;
  }
  // The count is written before the limit check, so on kInconsistent the caller still sees the
  // count that was too large; with most 2 and 3 arguments, the result is kInconsistent and
  // arguments holds 3.
  return *arguments > most ? rs__set_error(state, kInconsistent) : 0;
}

// Resolves a dictionary code to its UTF-8 text; every failure except the code read itself is
// reported with the caller's unknown code.
long ReadDictionaryName(Quorvane::QVGetContainer* container, long unknown, Quorvane::QVUTF8StringHandle* name) {
  read_state* state = container->readState;
  uint16_t code = 0;
  if (const long error = QVGetDictionaryCode_(state, container->deviceStack, container->queueStack, &code);
      error != 0) {
    return error;
  }
  Quorvane::QVStringDictionary* dictionary = container->symbolDictionary.get();
  // A link with no symbol dictionary is treated like a missing key.
  if (dictionary == nullptr || !dictionary->hasKey(code)) return rs__set_error(state, unknown);
  *name = dictionary->getStringForNumber(code);
  // A key that maps to an empty handle counts as unknown as well.
  if (!*name) return rs__set_error(state, unknown);
  return 0;
}

// Outputs are cleared first so every early return leaves a null name and zero counts.
long ReadSymbol(Quorvane::QVGetContainer* container, unsigned encoding, void** name, int64_t* bytes,
                int64_t* characters, long missing, DictionaryCodes codes) {
  read_state* state = container->readState;
  *name = nullptr;
  *bytes = 0;
  *characters = 0;
  uint64_t type = 0;
  // The raw type tells plain and old symbols, which carry their text, from dictionary-coded ones,
  // which carry only a code.
  if (const long error = QVGetRawType_(state, container->deviceStack, container->queueStack, &type); error != 0) {
    return error;
  }
  if (type == TOK_SYMBOL || type == TOK_OLD_SYMBOL) {
    if (const long error = ReadAtomText(container, encoding, missing, name, bytes, characters); error != 0) {
      return error;
    }
    // Plain symbols go through the replacement just as dictionary names do in NameFromDictionary.
    return Replace(container, encoding, name, bytes, characters);
  }
  // Any token that is neither a plain nor a dictionary symbol is out of sequence.
  if (type != TOK_OPT_SYMBOL) return rs__set_error(state, kOutOfSequence);
  Quorvane::QVUTF8StringHandle text;
  if (const long error = ReadDictionaryName(container, codes.unknown, &text); error != 0) return error;
  return NameFromDictionary(container, *text, encoding, codes.unrepresentable, name, bytes, characters);
}

// Encodes a dictionary name and then applies the replacement; both failure kinds from encoding end
// up set on the read state here.
long NameFromDictionary(Quorvane::QVGetContainer* container, const Quorvane::QVUTF8String& text, unsigned encoding,
                        long unrepresentable, void** name, int64_t* bytes, int64_t* characters) {
  long error = 0;
  try {
    // EncodeName's string conversions may throw, so the call is guarded to keep the error path a
    // plain code.
    error = EncodeName(container, text, encoding, unrepresentable, name, bytes, characters);
  } catch (...) {
    // The dictionary's text would not convert.
    error = unrepresentable;
  }
  // Replacement is skipped when encoding failed, so only a complete atom is ever replaced.
  if (error != 0) return rs__set_error(container->readState, error);
  return Replace(container, encoding, name, bytes, characters);
}

}  // namespace qvsymbolread

// Returns -1 when any required argument is missing, 0 when there is nothing to replace, otherwise
// 0 or kNoMemory set on the read state.
long QVDoSymbolReplacement_(mempool_qvt* pool, read_state* state, void** name, long* bytes, long* characters,
                            _qvsymbol_variant_env* table, int encoding, int direction) {
  if (pool == nullptr || state == nullptr || bytes == nullptr || characters == nullptr || table == nullptr) {
    return -1;
  }
  // With no name or no replacement in the table the name is left untouched.
  if (name == nullptr || *name == nullptr || QVSymbolVariantEnvHasReplacement(table) == 0) return 0;
  long new_bytes = *bytes;
  long new_characters = *characters;
  // The replacement counts a wide name's mark as a character.
  if (encoding == ENCODING_UTF16 || encoding == ENCODING_UTF32) ++new_characters;
  void* replaced = QVSymbolReplace(table, name, &new_bytes, &new_characters, encoding, direction);
  // A null result from QVSymbolReplace means the name stays as read.
  if (replaced == nullptr) return 0;
  const int64_t unit = qvputtext::UnitBytes(static_cast<unsigned>(encoding));
  void* atom = *name;
  // The atom is resized only when the byte length changed; an equal length reuses the atom, which
  // already has room for the text and two zero units.
  if (new_bytes != *bytes) {
    atom = ReallocAtom(pool, atom, static_cast<uint64_t>(new_bytes + 2 * unit), nullptr, nullptr);
    // On a failed resize both the old atom and the replacement text are freed, so the caller gets
    // a null name and owns nothing.
    if (atom == nullptr) {
      DeallocAtom(pool, *name, nullptr);
      *name = nullptr;
      QVFreeReplacedSymbol(table, replaced);
      return rs__set_error(state, kNoMemory);
    }
    *name = atom;
  }
  auto* text = static_cast<unsigned char*>(atom);
  std::memcpy(text, replaced, static_cast<size_t>(new_bytes));
  // The zero units go behind the text by bytes: a UTF-16 name with surrogate
  // pairs has more units than characters.
  std::memset(text + new_bytes, 0, static_cast<size_t>(2 * unit));
  // The replacement text has been copied, so it is freed on the success path as well.
  QVFreeReplacedSymbol(table, replaced);
  *bytes = new_bytes;
  // The wide forms recount from the new text and drop the mark, so the count the replacement
  // returned is used only for the other encodings.
  switch (encoding) {
    case ENCODING_UTF16: {
      int64_t points = 0;
      QVCountUnicodePointsInUTF16String(static_cast<const unsigned short*>(atom), new_bytes / 2, &points,
                                        QV_ENDIAN_NATIVE);
      *characters = static_cast<long>(points > 0 ? points - 1 : 0);
      break;
    }
    // For example, 12 bytes of UTF-32 are three units, the mark and two characters, so characters
    // becomes 2.
    case ENCODING_UTF32: *characters = new_bytes / 4 > 0 ? new_bytes / 4 - 1 : 0; break;
    default: *characters = new_characters; break;
  }
  return 0;
}

// The 7-bit reader reports only a length, which is the byte count.
long QVGet7BitSymbol_(Quorvane::QVGetContainer* container, const char** name, long* length) {
  return ReadInto(container, ENCODING_ASCII, name, length, nullptr, '?', kNarrowSymbolCodes);
}

// Only the byte reader lets the caller choose the character that stands for a missing one; every
// other reader uses '?'.
long QVGet8BitSymbol_(Quorvane::QVGetContainer* container, const unsigned char** name, long* bytes,
                      long* characters, long missing) {
  return ReadInto(container, ENCODING_BYTES, name, bytes, characters, missing, kNarrowSymbolCodes);
}

long QVGetUCS2Symbol_(Quorvane::QVGetContainer* container, const unsigned short** name, long* bytes,
                      long* characters) {
  return ReadInto(container, ENCODING_UCS2, name, bytes, characters, '?', kWideSymbolCodes);
}

long QVGetUTF8Symbol_(Quorvane::QVGetContainer* container, const unsigned char** name, long* bytes,
                      long* characters) {
  return ReadInto(container, ENCODING_UTF8, name, bytes, characters, '?', kWideSymbolCodes);
}

long QVGetUTF16Symbol_(Quorvane::QVGetContainer* container, const unsigned short** name, long* bytes,
                       long* characters) {
  return ReadInto(container, ENCODING_UTF16, name, bytes, characters, '?', kWideSymbolCodes);
}

long QVGetUTF32Symbol_(Quorvane::QVGetContainer* container, const unsigned int** name, long* bytes,
                       long* characters) {
  return ReadInto(container, ENCODING_UTF32, name, bytes, characters, '?', kWideSymbolCodes);
}

// The plain function reader gives no head length; the counts are read and dropped.
long QVGetFunction_(Quorvane::QVGetContainer* container, const char** head, long* count, int64_t most) {
  int64_t bytes = 0;
  int64_t characters = 0;
  return ReadHead(container, ENCODING_ASCII, head, &bytes, &characters, count, most);
}

// These four readers report the head's length in units, and refuse a head whose length does not
// fit an int.
long QVGetUCS2Function_(Quorvane::QVGetContainer* container, const unsigned short** head, int* length,
                        long* count, int64_t most) {
  return ReadHeadWithLength(container, ENCODING_UCS2, head, length, count, most);
}

long QVGetUTF8Function_(Quorvane::QVGetContainer* container, const unsigned char** head, int* length,
                        long* count, int64_t most) {
  return ReadHeadWithLength(container, ENCODING_UTF8, head, length, count, most);
}

long QVGetUTF16Function_(Quorvane::QVGetContainer* container, const unsigned short** head, int* length,
                         long* count, int64_t most) {
  return ReadHeadWithLength(container, ENCODING_UTF16, head, length, count, most);
}

long QVGetUTF32Function_(Quorvane::QVGetContainer* container, const unsigned int** head, int* length,
                         long* count, int64_t most) {
  return ReadHeadWithLength(container, ENCODING_UTF32, head, length, count, most);
}
