// Copies of descriptors over a local socket, with one byte to carry them.
// Once sent, a copy keeps what it names open whether or not the sender lives
// on.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <span>

namespace qvtest {

inline constexpr std::size_t kMostDescriptorsPassed = 4;

inline bool SendDescriptors(int socket, std::span<const int> descriptors) {
  if (descriptors.empty() || descriptors.size() > kMostDescriptorsPassed) return false;
  char byte = 'd';
  iovec part{&byte, 1};
  alignas(cmsghdr) char room[CMSG_SPACE(kMostDescriptorsPassed * sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = room;
  message.msg_controllen = CMSG_SPACE(descriptors.size_bytes());
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(descriptors.size_bytes());
  std::memcpy(CMSG_DATA(header), descriptors.data(), descriptors.size_bytes());
  return ::sendmsg(socket, &message, MSG_NOSIGNAL) == 1;
}

// True when exactly descriptors.size() copies came (close-on-exec); any
// other count is closed and refused.
inline bool ReceiveDescriptors(int socket, std::span<int> descriptors) {
  if (descriptors.empty() || descriptors.size() > kMostDescriptorsPassed) return false;
  char byte = 0;
  iovec part{&byte, 1};
  alignas(cmsghdr) char room[CMSG_SPACE(kMostDescriptorsPassed * sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = room;
  message.msg_controllen = sizeof room;
  if (::recvmsg(socket, &message, MSG_CMSG_CLOEXEC) != 1) return false;
  const cmsghdr* header = CMSG_FIRSTHDR(&message);
  if (header == nullptr || header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) return false;
  std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
  if (count > kMostDescriptorsPassed) count = kMostDescriptorsPassed;
  int received[kMostDescriptorsPassed];
  std::memcpy(received, CMSG_DATA(header), count * sizeof(int));
  if (count != descriptors.size()) {
    for (std::size_t i = 0; i < count; ++i) ::close(received[i]);
    return false;
  }
  std::memcpy(descriptors.data(), received, descriptors.size_bytes());
  return true;
}

inline bool SendDescriptor(int socket, int descriptor) { return SendDescriptors(socket, {&descriptor, 1}); }

// The copy, or -1.
inline int ReceiveDescriptor(int socket) {
  int descriptor = -1;
  return ReceiveDescriptors(socket, {&descriptor, 1}) ? descriptor : -1;
}

}  // namespace qvtest
