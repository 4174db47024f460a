// The packets of the yield-stop sender and what its host checks them
// against: one kind of value a run, every value of a known pattern, so a
// short, shifted or repeated part shows. Shared by the program and its test.
#pragma once

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <string>

#include "quorvane.h"

namespace qvyieldpattern {

inline constexpr int kPackets = 8;
// Large enough that a value spans many device reads and windows.
inline constexpr int kTextBytes = 100000;
inline constexpr int kSymbolBytes = 40000;
inline constexpr int kListLength = 20000;
inline constexpr int kArrayRows = 100;
inline constexpr int kArrayColumns = 200;
inline constexpr int kNumbers = 6000;  // pairs of an integer and a real

// Byte j of packet i; a period of 251 against round sizes.
inline unsigned char ByteOf(int packet, size_t j) {
  return static_cast<unsigned char>((static_cast<size_t>(packet) * 131 + j) % 251);
}
inline char LetterOf(int packet, size_t j) { return static_cast<char>('a' + (static_cast<size_t>(packet) * 7 + j) % 26); }
inline int IntegerOf(int packet, size_t j) { return static_cast<int>(packet * 1000003 + static_cast<int>(j) * 7919 - 5000); }
inline double RealOf(int packet, size_t j) { return packet + static_cast<double>(j) / 1024.0; }

inline std::string LettersOf(int packet, size_t length) {
  std::string text(length, 'a');
  for (size_t j = 0; j < length; ++j) text[j] = LetterOf(packet, j);
  return text;
}

// The sender hands its output on in pieces, pausing after each: the host's
// gets then meet an empty device inside a value, which is where a stop used
// to cut the value short. After a value's first piece the pause outlasts the
// longest wait a device takes before it asks its yield function (50 ms) twice, so
// that every device's gets are stopped there. The pauses only make the stops
// likely; no outcome depends on them.
inline constexpr int kPiece = 16384;
inline constexpr int kNumbersPerPiece = 2000;

inline bool Pause(QVLink* link, bool first) {
  if (RVFlush(link) == 0) return false;
  timespec pause{0, first ? 130000000 : 300000};
  nanosleep(&pause, nullptr);
  return true;
}

// A text token of the type, its bytes in pieces.
inline bool PutText(QVLink* link, int type, const std::string& bytes) {
  if (RVPutType(link, type) == 0) return false;
  const long length = static_cast<long>(bytes.size());
  for (long at = 0; at < length; at += kPiece) {
    const long piece = std::min<long>(kPiece, length - at);
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    if (RVPut8BitCharacters(link, length - at - piece, data, piece) == 0 || !Pause(link, at == 0)) return false;
  }
  return true;
}

inline bool PutInteger(QVLink* link, int value, int* count) {
  return RVPutInteger32(link, value) != 0 && (++*count % kNumbersPerPiece != 0 || Pause(link, *count == kNumbersPerPiece));
}

// The kinds a run sends: "bytes" (a byte string), "string" and "symbol" (of
// letters), "list" (a List of 32-bit integers), "array" and "arraysteps"
// (rows of them, read whole or step by step), "numbers" (f[integer, real,
// ...]).
inline bool PutValue(QVLink* link, const std::string& kind, int i) {
  if (kind == "bytes") {
    std::string bytes(kTextBytes, '\0');
    for (size_t j = 0; j < bytes.size(); ++j) bytes[j] = static_cast<char>(ByteOf(i, j));
    return PutText(link, RV_TOK_STRING, bytes);
  }
  if (kind == "string") return PutText(link, RV_TOK_STRING, LettersOf(i, kTextBytes));
  if (kind == "symbol") return PutText(link, RV_TOK_SYMBOL, LettersOf(i, kSymbolBytes));
  int count = 0;
  if (kind == "list") {
    if (RVPutFunction(link, "List", kListLength) == 0) return false;
    for (int j = 0; j < kListLength; ++j) {
      if (!PutInteger(link, IntegerOf(i, static_cast<size_t>(j)), &count)) return false;
    }
    return true;
  }
  if (kind == "array" || kind == "arraysteps") {
    if (RVPutFunction(link, "List", kArrayRows) == 0) return false;
    for (int r = 0; r < kArrayRows; ++r) {
      if (RVPutFunction(link, "List", kArrayColumns) == 0) return false;
      for (int c = 0; c < kArrayColumns; ++c) {
        if (!PutInteger(link, IntegerOf(i, static_cast<size_t>(r * kArrayColumns + c)), &count)) return false;
      }
    }
    return true;
  }
  if (kind == "numbers") {
    if (RVPutFunction(link, "f", 2 * kNumbers) == 0) return false;
    for (int j = 0; j < kNumbers; ++j) {
      if (RVPutInteger64(link, IntegerOf(i, static_cast<size_t>(j))) == 0 ||
          RVPutReal64(link, RealOf(i, static_cast<size_t>(j))) == 0 || (j % kNumbersPerPiece == 0 && !Pause(link, j == 0))) {
        return false;
      }
    }
    return true;
  }
  return false;
}

// The last packet, ReturnPacket[kLast]. The host answers it with a packet
// of its own, and the sender closes once that has come: neither closes
// while the other may still flush.
inline constexpr int kLast = -1;

// Sends every packet, ReturnPacket[value], one flush each, then the last;
// 0, or the packet's number plus one that failed.
inline int SendAll(QVLink* link, const std::string& kind) {
  for (int i = 0; i < kPackets; ++i) {
    if (RVPutFunction(link, "ReturnPacket", 1) == 0 || !PutValue(link, kind, i) || RVEndPacket(link) == 0 ||
        RVFlush(link) == 0) {
      return i + 1;
    }
  }
  const bool last = RVPutFunction(link, "ReturnPacket", 1) != 0 && RVPutInteger32(link, kLast) != 0 &&
                    RVEndPacket(link) != 0 && RVFlush(link) != 0;
  return last ? 0 : kPackets + 1;
}

// The flush runs: the host sends kFlushPackets packets, ReturnPacket[a byte
// string of kFlushBytes], each flushed alone (so no put of them waits for
// room: each fits a window of every device), then the last. The reader
// takes them slowly, so the host's flushes meet a full device.
inline constexpr int kFlushPackets = 20000;
inline constexpr int kFlushBytes = 800;
inline constexpr int kFlushPacketsBetweenPauses = 1000;

inline std::string FlushBytesOf(int packet) {
  std::string bytes(kFlushBytes, '\0');
  for (size_t j = 0; j < bytes.size(); ++j) bytes[j] = static_cast<char>(ByteOf(packet, j));
  return bytes;
}

// The reader of a flush run: 0 when every packet came once, whole and in
// order, then the last; else what went wrong.
inline std::string CheckFlushed(QVLink* link) {
  for (int i = 0; i <= kFlushPackets; ++i) {
    if (i % kFlushPacketsBetweenPauses == 0) {
      timespec pause{0, 130000000};
      nanosleep(&pause, nullptr);
    }
    if (RVNextPacket(link) != RV_RETURN_PACKET) return "packet " + std::to_string(i) + ": error " + std::to_string(RVError(link));
    if (i == kFlushPackets) {
      int last = 0;
      if (RVGetInteger32(link, &last) == 0 || last != kLast) return "the last packet: error " + std::to_string(RVError(link));
      return "";
    }
    const unsigned char* text = nullptr;
    int length = 0;
    if (RVGetByteString(link, &text, &length, 0) == 0) {
      return "packet " + std::to_string(i) + ": error " + std::to_string(RVError(link));
    }
    const bool same = std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(length)) == FlushBytesOf(i);
    RVReleaseByteString(link, text);
    if (!same) return "packet " + std::to_string(i) + " differs (length " + std::to_string(length) + ")";
  }
  return "";
}

// The reader that reads nothing: it waits until the file named by
// QV_YIELD_GATE exists (a minute at most) and answers.
inline void AwaitGate() {
  const char* gate = getenv("QV_YIELD_GATE");
  if (gate == nullptr) return;
  for (int i = 0; i < 6000 && access(gate, F_OK) != 0; ++i) {
    timespec pause{0, 10000000};
    nanosleep(&pause, nullptr);
  }
}

// What a peer does on its connected link, by its mode: a kind of value to
// send ("bytes", ... as PutValue), "flushcheck" (CheckFlushed, then waits
// for the host's answer) or "idle" (AwaitGate). Empty when it went right.
inline std::string RunPeer(QVLink* link, const std::string& mode) {
  if (mode == "idle") {
    AwaitGate();
    return "";
  }
  std::string outcome;
  if (mode == "flushcheck") {
    outcome = CheckFlushed(link);
  } else if (const int failed = SendAll(link, mode); failed != 0) {
    outcome = "put or flush of packet " + std::to_string(failed - 1) + ": error " + std::to_string(RVError(link));
  }
  if (outcome.empty() && RVNextPacket(link) == 0) outcome = "the host's answer: error " + std::to_string(RVError(link));
  return outcome;
}

}  // namespace qvyieldpattern
