// The bytes of the sender program's large packets, which the host checks
// byte by byte: byte j of packet i. Shared by the program and its test.
#pragma once

#include <cstddef>

namespace qvsender {

// A period of 251 (prime) against packet and chunk sizes that are powers of
// two or round numbers: a lost, repeated or shifted chunk changes the bytes.
inline unsigned char ByteOf(int packet, size_t j) {
  return static_cast<unsigned char>((static_cast<size_t>(packet) * 131 + j) % 251);
}

}  // namespace qvsender
