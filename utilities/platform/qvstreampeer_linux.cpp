// Linux: poll reports the peer's shutdown (POLLRDHUP) as soon as it arrives,
// also behind unread bytes, where a peek would only see the bytes. The send
// queue's unacknowledged count (SIOCOUTQ) stays put on a connection that was
// reset, so its state is looked at first. The kernel's own form of the
// connection's record is read: the C library's stops before the count of
// acknowledged bytes.
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>

#include "utilities/platform/qvstreampeer.h"

namespace Quorvane::platform {

namespace {

// The state of a connection that is over; the kernel's header names none of
// the states.
constexpr unsigned kClosedState = 7;

// The connection's record; the bytes of it the kernel filled in, 0 when it
// cannot be read (fd is not an open TCP socket).
socklen_t ConnectionRecord(int fd, tcp_info* info) noexcept {
  if (fd < 0) return 0;
  socklen_t size = sizeof *info;
  return getsockopt(fd, IPPROTO_TCP, TCP_INFO, info, &size) == 0 ? size : 0;
}

}  // namespace

bool StreamPeerGoneQ(int fd) noexcept {
  if (fd < 0) return false;
  pollfd entry{fd, POLLRDHUP, 0};
  int ready;
  while ((ready = poll(&entry, 1, 0)) < 0 && errno == EINTR) {
  }
  if (ready <= 0 || (entry.revents & POLLNVAL) != 0) return false;
  return (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

long UnacknowledgedBytes(int fd) noexcept {
  tcp_info info{};
  if (ConnectionRecord(fd, &info) == 0) return -1;
  if (info.tcpi_state == kClosedState) return 0;
  int queued = 0;
  if (ioctl(fd, SIOCOUTQ, &queued) != 0) return -1;
  return queued;
}

long long AcknowledgedBytes(int fd) noexcept {
  tcp_info info{};
  // An older kernel fills in a shorter record, without the count.
  if (ConnectionRecord(fd, &info) < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return -1;
  return static_cast<long long>(info.tcpi_bytes_acked);
}

}  // namespace Quorvane::platform
