// The token position of the reader: types, lengths, terminators, counts and
// raw data.
#include <algorithm>
#include <cstring>

#include "api/qvcodecreadinternal.h"
#include "api/qvstream.h"
#include "api/qvtokentypes.h"
#include "utilities/qvdecimal.h"

namespace qvcodecread {

namespace {

// The largest length field read: eighteen nines. Lengths and counts are
// added to a few others (an atom's header, the expressions owed) in signed
// 64-bit arithmetic, which this leaves room for.
constexpr uint64_t kMostLength = 999'999'999'999'999'999;
// Reads aborted while a length is read are tried again this often.
constexpr int kAbortedRetries = 2;
// Skip reads through a scratch buffer of this many bytes on the stack when the window holds
// nothing; skipping 300 such bytes takes reads of 128, 128 and 44.
constexpr int64_t kSkipChunk = 128;

// The next byte of a length field; an aborted read is tried again within the budget.
int LengthByte(Source source, int* retries, long* error) {
  // The retry budget is the caller's, shared by every byte of one length field, so a field
  // survives at most two aborted reads in all. The error is cleared each time so that a good byte
  // never comes back with an earlier abort's code.
  for (;;) {
    *error = 0;
    const int byte = source.Get(error);
    if (byte >= 0 || *error != kAborted || *retries <= 0) return byte;
    --*retries;
  }
}

// Expressions owed grow by counts a peer gives: refuse what would overflow.
bool AddOwed(read_state* state, int64_t more) {
  // With nothing owed, the base is 1 rather than 0: owed 0 and a count of 3 give 4, while owed 5
  // and a count of 3 give 8.
  const int64_t base = state->owed != 0 ? state->owed : 1;
  return !__builtin_add_overflow(base, more, &state->owed);
}

// A failed type read clears both the converter's token and the caller's type, so no stale type is
// left current after the failure.
long FailType(read_state* state, uint64_t* type, long code) {
  state->converter.token = 0;
  if (type != nullptr) *type = 0;
  return Fail(state, code);
}

// The byte after "P": a count of at least one element, then their binary type.
long BeginPackedRun(read_state* state, Source source, uint64_t* type) {
  long error = 0;
  const int64_t count = decode_len(source, &error);
  // decode_len gives -1 both for a bad field and for a failed source, which *error tells apart; a
  // run of zero elements is refused as well.
  if (count < 1) return FailType(state, type, error != 0 ? kLost : kInconsistent);
  const int element = source.Get(&error);
  if (element < 0) return FailType(state, type, error != 0 ? error : kInconsistent);
  if (!IsBinary(static_cast<uint64_t>(element))) return FailType(state, type, kInconsistent);
  // checkdone counts the run down one element at a time, and only the last element is followed by
  // a terminator; while the run is nonzero, QVGetNextRawType_ reuses this type without reading a
  // type byte. With a count of 3, the first two elements take it from 3 to 2 to 1, and the third
  // reads the terminator and sets it to 0.
  state->packed_run = count;
  *type = static_cast<uint64_t>(element);
  return 0;
}

// Reads bytes up to the next type byte: skips what stands between tokens.
// *failed says the byte source gave out (its error may be 0).
long ReadTypeByte(read_state* state, Source source, uint64_t* type, bool* failed) {
  for (;;) {
    long error = 0;
    const int byte = source.Get(&error);
    if (byte < 0) {
      *failed = true;
      return FailType(state, type, error);
    }
    if (byte == kTokenSkipped) continue;
    if (byte == TOK_END_PACKET || byte == kTokenTerminator) {
      // A terminator or packet end with nothing owed is just space between tokens. While
      // expressions are still owed it means one ended early: owed is cleared and the read fails.
      if (state->owed == 0) continue;
      state->owed = 0;
      return FailType(state, type, kUnexpectedEnd);
    }
    if (byte == TOK_OLD_INTEGER || byte == TOK_OLD_REAL) {
      *type = static_cast<uint64_t>(byte);
      return convert_old_number_text(state, source, type);
    }
    if (byte == TOK_PACKED) return BeginPackedRun(state, source, type);
    *type = static_cast<uint64_t>(byte);
    return 0;
  }
}

// A negative wire_left means the token has no byte count to read off. BeginToken sets it,
// checkdone sets it once an atom's bytes are used up, and composite and dictionary-coded tokens
// keep it.
bool NoBytesLeft(const three_state& c) { return c.wire_left < 0; }

// The current type, reading the next one when no token is current.
long CurrentRawType(read_state* state, Source source, uint64_t* type) {
  const three_state& c = state->converter;
  // Steps from 4 through 32 are refused as impossible; TokenCurrent treats steps above 32 as
  // current.
  if (c.step >= 4 && c.step <= 32) return Fail(state, kImpossibleState);
  // A token counts as used up when its count has been read and no bytes remain (every composite
  // after getlen, for example); in that case the next type is read instead of answering the old
  // one.
  if (c.step == QVREAD_BETWEEN_TOKENS ||
      ((c.step == QVREAD_INSIDE_TOKEN || c.step == QVREAD_INSIDE_AS_TEXT) && NoBytesLeft(c))) {
    return QVGetNextRawType_(state, source.stack, source.queues, type);
  }
  *type = c.token;
  return 0;
}

long Filtered(read_state* state, Source source, long error, uint64_t* type) {
  if (error != 0) return error;
  // The older strings read as current string and symbol tokens.
  if ((*type == TOK_OLD_STRING || *type == TOK_OLD_SYMBOL) && state->converter.step == QVREAD_TYPE_READ) {
    if (const long reframed = convert_old_string(state, source, type); reframed != 0) {
      return FailType(state, type, reframed);  // no queue made: no type either
    }
  }
  long filter_error = 0;
  *type = filter_tok(*type, &filter_error);
  if (filter_error != 0) return FailType(state, type, filter_error);
  return 0;
}

}  // namespace

// One length field, or -1 when it is bad or the source failed (*error).
int64_t decode_len(Source source, long* error) {
  // One budget for the whole field, handed to every LengthByte call below.
  int retries = kAbortedRetries;
  int byte = LengthByte(source, &retries, error);
  if (byte < 0) return -1;
  // With bit 0x40 set, the byte is the whole field, and its low six bits are the length: 0x45
  // gives 5.
  if (byte & 0x40) return byte & 63;
  // Otherwise the length is decimal digits ended by a blank, so "12 " gives 12. A blank with no
  // digits before it, or any other ending byte, gives -1.
  uint64_t value = 0;
  bool digits = false;
  while (qvdecimal::IsDigit(static_cast<char>(byte))) {
    // A value beyond kMostLength gives -1, so a field of nineteen digits is refused.
    if (!qvdecimal::AppendDigit(&value, static_cast<unsigned>(byte - '0'), kMostLength)) return -1;
    digits = true;
    byte = LengthByte(source, &retries, error);
    if (byte < 0) return -1;
  }
  // A bare blank is no length.
  return byte == ' ' && digits ? static_cast<int64_t>(value) : -1;
}

int64_t Source::Read(void* buffer, int64_t n, long* error) const {
  auto* out = static_cast<unsigned char*>(buffer);
  // Bytes come first from the borrowed window, which get_complete marks as used, and only the rest
  // from the queue stack. A negative return from the stack counts as none, so the result is the
  // number of bytes actually placed, and can be less than n.
  const ReadWindow window = get_window(queues);
  const int64_t in_window = std::min<int64_t>(n, window.end - window.start);
  if (in_window > 0) {
    std::memcpy(out, window.start, static_cast<size_t>(in_window));
    get_complete(queues, window.start + in_window);
  }
  if (in_window == n) return n;
  const int64_t rest = __qvqk__getn(stack, queues, out + in_window, n - in_window, error);
  return in_window + std::max<int64_t>(rest, 0);
}

int64_t Source::Skip(int64_t n, long* error) const {
  int64_t done = 0;
  while (done < n) {
    const ReadWindow window = get_window(queues);
    // Window bytes are used up without being copied. Past the window, bytes are read into scratch,
    // and a short read ends the loop, so a result under n means the source gave out.
    const int64_t in_window = std::min<int64_t>(n - done, window.end - window.start);
    if (in_window > 0) {
      done += get_complete(queues, window.start + in_window);
      continue;
    }
    unsigned char scratch[kSkipChunk];
    const int64_t want = std::min<int64_t>(n - done, kSkipChunk);
    const int64_t got = Read(scratch, want, error);
    done += got;
    if (got < want) break;
  }
  return done;
}

// The new token stands at QVREAD_TYPE_READ with its length still unread. A delivered value of -1
// lets QVGetEmptyString_ treat it as nothing delivered yet.
void BeginToken(read_state* state, uint64_t type) {
  three_state& c = state->converter;
  c.step = QVREAD_TYPE_READ;
  c.token = type;
  c.wire_left = -1;
  c.token_count = 0;
  c.delivered = -1;
}

// Inside a token, it is still current only while bytes remain on the wire.
bool TokenCurrent(const read_state* state) {
  const three_state& c = state->converter;
  if (c.step == QVREAD_TYPE_READ) return true;
  if (c.step == QVREAD_INSIDE_TOKEN || c.step == QVREAD_INSIDE_AS_TEXT) return c.wire_left > 0;
  return c.step > 32;
}

long getlen(read_state* state, Source source) {
  three_state& c = state->converter;
  int64_t value = 0;
  // Binary numbers carry no length field: their size comes from the wire-size table, or from
  // dispatch when the table answers negative. Dispatch must be present even when the table knows
  // the size.
  if (IsBinary(c.token)) {
    if (state->dispatch == nullptr) return Fail(state, kInconsistent);
    const int wire = qv_binary_number_wire_size(static_cast<unsigned>(c.token));
    value = wire >= 0 ? wire : state->dispatch(c.token, nullptr, nullptr, nullptr);
    if (value <= 0) return Fail(state, kInconsistent);
  } else {
    long error = 0;
    value = decode_len(source, &error);
    if (value < 0) return Fail(state, error != 0 ? kLost : kInconsistent);
  }
  c.step = QVREAD_INSIDE_TOKEN;
  // For a composite the field is its argument count, added to owed. For a dictionary-coded symbol
  // or string it is an argument count, which QVGetDictionaryCode_ requires to be 1. For any other
  // token it is the atom's byte count. A zero-length atom gets wire_left 0, so its first raw read
  // of 0 bytes goes straight to the terminator.
  if (IsComposite(c.token)) {
    c.token_count = value;
    if (!AddOwed(state, value)) return Fail(state, kInconsistent);
  } else if (c.token == TOK_OPT_SYMBOL || c.token == TOK_OPT_STRING) {
    c.token_count = value;
  } else {
    c.token_count = 0;
    c.wire_left = value;
    qvcodec_count_atom(state);
  }
  return 0;
}

long checkdone(read_state* state, Source source) {
  state->converter.wire_left = -1;
  // Within a packed run, no terminator follows an element until the last one.
  if (state->packed_run > 1) {
    --state->packed_run;
    return 0;
  }
  state->packed_run = 0;
  long error = 0;
  const int byte = source.Get(&error);
  if (byte < 0) return Fail(state, error != 0 ? kLost : kInconsistent);
  if (!qvcodec_is_terminator(byte)) return Fail(state, kInconsistent);
  return 0;
}

long change_rstate_rleft(read_state* state, Source source, int64_t n) {
  // With 10 bytes left, a read of 4 leaves 6, and a read of 6 reaches 0, which reads the
  // terminator.
  state->converter.wire_left -= n;
  return state->converter.wire_left == 0 ? checkdone(state, source) : 0;
}

}  // namespace qvcodecread

using namespace qvcodecread;

uint64_t filter_tok(uint64_t type, long* error) {
  *error = 0;
  // Raw types map to public ones. Type 0 is impossible, types 48 to 63 pass through, and a binary
  // type with bit 0x10 set reads as real, otherwise as integer.
  switch (type) {
    case 0: *error = kImpossibleState; return 0;
    case TOK_ARRAY: return TOK_FUNCTION;
    case TOK_OPT_SYMBOL: case TOK_OLD_SYMBOL: return TOK_SYMBOL;
    case TOK_OPT_STRING: case TOK_OLD_STRING: return TOK_STRING;
    case TOK_OLD_INTEGER: return TOK_INTEGER;
    case TOK_OLD_REAL: return TOK_REAL;
    case TOK_STRING: case TOK_SYMBOL: case TOK_REAL: case TOK_INTEGER: case kHeadsBlockEnd: case TOK_FUNCTION:
      return type;
    default:
      if (type >= 48 && type <= 63) return type;
      if (IsBinary(type)) return (type & 0x10) ? TOK_REAL : TOK_INTEGER;
      *error = kInconsistent;
      return 0;
  }
}

long QVGetNextRawType_(read_state* state, device_kebab* stack, qv_queue_stack* queues, uint64_t* type) {
  const Source source{stack, queues};
  three_state& c = state->converter;
  // A used-up token needs only its step set back; anything still inside the current token is
  // skipped by skiptotok before the next type byte is read.
  if (c.step == QVREAD_INSIDE_TOKEN && NoBytesLeft(c)) {
    c.step = QVREAD_BETWEEN_TOKENS;
  } else if (c.step != QVREAD_BETWEEN_TOKENS) {
    if (const long error = skiptotok(state, source); error != 0) return FailType(state, type, error);
  }
  uint64_t next = c.token;
  // Inside a packed run, the next element reuses the run's type, and no byte is read.
  if (state->packed_run == 0) {
    bool failed = false;
    const long error = ReadTypeByte(state, source, &next, &failed);
    if (failed || error != 0) {
      *type = 0;  // a failed read answers no type, whatever the caller's variable held
      return error;
    }
  }
  BeginToken(state, next);
  *type = next;
  return 0;
}

long QVGetNextType_(read_state* state, device_kebab* stack, qv_queue_stack* queues, uint64_t* type) {
  return Filtered(state, Source{stack, queues}, QVGetNextRawType_(state, stack, queues, type), type);
}

long QVGetRawType_(read_state* state, device_kebab* stack, qv_queue_stack* queues, uint64_t* type) {
  return CurrentRawType(state, Source{stack, queues}, type);
}

long QVGetType_(read_state* state, device_kebab* stack, qv_queue_stack* queues, uint64_t* type) {
  return Filtered(state, Source{stack, queues}, QVGetRawType_(state, stack, queues, type), type);
}

long QVGetRawData_(read_state* state, device_kebab* stack, qv_queue_stack* queues, void* buffer, int64_t n,
                   int64_t* count) {
  const Source source{stack, queues};
  three_state& c = state->converter;
  *count = 0;
  if ((c.step != QVREAD_INSIDE_TOKEN && c.step != QVREAD_INSIDE_AS_TEXT) || IsComposite(c.token)) {
    return Fail(state, kOutOfSequence);
  }
  if (c.wire_left < 0) return 0;
  // The request is clamped to between 0 and the bytes left, and a null buffer skips them instead
  // of copying. The count subtracted is what actually arrived, so after a short read wire_left
  // still tells what remains.
  const int64_t wanted = std::min(std::max<int64_t>(n, 0), c.wire_left);
  long error = 0;
  *count = buffer != nullptr ? source.Read(buffer, wanted, &error) : source.Skip(wanted, &error);
  if (const long done = change_rstate_rleft(state, source, *count); done != 0) return done;
  return *count < wanted ? Fail(state, error != 0 ? error : kLost) : 0;
}

long QVRawBytesToGet_(read_state* state, device_kebab* stack, qv_queue_stack* queues, int64_t* count) {
  three_state& c = state->converter;
  // A token whose length is still unread has it read first, so callers can ask straight after its
  // type.
  if (c.step == QVREAD_TYPE_READ) {
    if (const long error = getlen(state, Source{stack, queues}); error != 0) return error;
  }
  if (c.step != QVREAD_INSIDE_TOKEN && c.step != QVREAD_INSIDE_AS_TEXT) return Fail(state, kOutOfSequence);
  *count = c.wire_left < 0 ? 0 : c.wire_left;
  return 0;
}

long QVBytesToGet_(read_state* state, device_kebab* stack, qv_queue_stack* queues, int64_t* count) {
  if (state->converter.step == QVREAD_TYPE_READ) {
    // An atom at QVREAD_TYPE_READ is first cooked into an ASCII string, and the step then marks it
    // as being read as text.
    if (const long error = cook_atom_to_ascii_string(state, Source{stack, queues}); error != 0) return error;
  }
  if (const long error = QVRawBytesToGet_(state, stack, queues, count); error != 0) return error;
  state->converter.step = QVREAD_INSIDE_AS_TEXT;
  return 0;
}

long QVBytesToGetTrap_(read_state* state, device_kebab* stack, qv_queue_stack* queues, int64_t* count) {
  // Only a binary number whose length is still unread goes through
  // missed_binary_number_opportunity before its bytes are counted.
  if (IsBinary(state->converter.token) && state->converter.step == QVREAD_TYPE_READ) {
    if (const long error = missed_binary_number_opportunity(state, Source{stack, queues}); error != 0) return error;
  }
  return QVRawBytesToGet_(state, stack, queues, count);
}

long QVGetRawArgCount_(read_state* state, device_kebab* stack, qv_queue_stack* queues, int64_t* count) {
  three_state& c = state->converter;
  if (c.step == QVREAD_TYPE_READ) {
    if (const long error = getlen(state, Source{stack, queues}); error != 0) return error;
  }
  // Only composites and dictionary-coded tokens carry an argument count; asking any other token is
  // out of sequence.
  const bool counted = IsComposite(c.token) || c.token == TOK_OPT_SYMBOL || c.token == TOK_OPT_STRING;
  if ((c.step != QVREAD_INSIDE_TOKEN && c.step != QVREAD_INSIDE_AS_TEXT) || !counted) {
    return Fail(state, kOutOfSequence);
  }
  *count = c.token_count;
  return 0;
}

long QVGetArgCount_(read_state* state, device_kebab* stack, qv_queue_stack* queues, int64_t* count) {
  // A TOK_ARRAY token is first passed to missed_packed_array_opportunity, and only then is its
  // count read.
  if (state->converter.token == TOK_ARRAY) {
    if (const long error = missed_packed_array_opportunity(state, Source{stack, queues}); error != 0) return error;
  }
  return QVGetRawArgCount_(state, stack, queues, count);
}

long QVExpressionsToGet_(read_state* state, device_kebab* stack, qv_queue_stack* queues, int64_t* count) {
  // Reading the length first adds a composite's count to owed before owed is answered.
  if (state->converter.step == QVREAD_TYPE_READ) {
    if (const long error = getlen(state, Source{stack, queues}); error != 0) return error;
  }
  *count = state->owed;
  return 0;
}

// An atom counts as empty when no bytes remain and none were delivered; a zero-length atom just
// after getlen, with wire_left 0 and delivered -1, is one such case.
long QVGetEmptyString_(read_state* state, device_kebab*, qv_queue_stack*, int* empty) {
  const three_state& c = state->converter;
  *empty = (c.step == QVREAD_INSIDE_TOKEN || c.step == QVREAD_INSIDE_AS_TEXT) && !IsComposite(c.token) &&
           c.wire_left <= 0 && c.delivered <= 0;
  return 0;
}

long QVGetAllTheData_(read_state* state, device_kebab* stack, qv_queue_stack* queues, void* buffer,
                      int64_t capacity) {
  const three_state& c = state->converter;
  const int64_t left = c.wire_left < 0 ? 0 : c.wire_left;
  // The rest of the atom must fit whole; if it does not, nothing is read.
  if (left > capacity) return Fail(state, kInconsistent);
  int64_t count = 0;
  return QVGetRawData_(state, stack, queues, buffer, left, &count);
}

long QVNoteSizeGetAllTheData_(read_state* state, device_kebab* stack, qv_queue_stack* queues, void* buffer,
                              int64_t capacity, int64_t* size) {
  if (const long error = QVRawBytesToGet_(state, stack, queues, size); error != 0) return error;
  if (const long error = QVGetAllTheData_(state, stack, queues, buffer, capacity); error != 0) return error;
  // After the whole atom is taken, the reader stands between tokens.
  state->converter.step = QVREAD_BETWEEN_TOKENS;
  return 0;
}

long QVFill_(read_state* state, device_kebab* stack, qv_queue_stack* queues) {
  qvqk__top(queues);  // the window goes back before the input grows
  const long error = qvs__fill(stack, queues->base);
  return error == 0 ? 0 : Fail(state, error);
}

long QVGetDictionaryCode_(read_state* state, device_kebab* stack, qv_queue_stack* queues, uint16_t* code) {
  int64_t arguments = 0;
  // A dictionary code is exactly one argument, read as a 16-bit binary number.
  if (const long error = QVGetArgCount_(state, stack, queues, &arguments); error != 0) return error;
  if (arguments != 1) return Fail(state, kInconsistent);
  const long error = QVGetBinaryNumber_(state, stack, queues, code, BINARY_INTEGER16);
  // A code that does not fit 16 bits names no entry: the token is malformed,
  // not a number to read again as text.
  return error == kOverflow ? Fail(state, kInconsistent) : error;
}
