// Linux: poll reports the peer's shutdown (POLLRDHUP) as soon as it arrives,
// also behind unread bytes, where a peek would only see the bytes. The send
// queue's unacknowledged count (SIOCOUTQ) stays put on a connection that was
// reset, so its state is looked at first.
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>

#include "utilities/platform/qvstreampeer.h"

namespace Quorvane::platform {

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
  if (fd < 0) return -1;
  tcp_info info{};
  socklen_t size = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return -1;
  if (info.tcpi_state == TCP_CLOSE) return 0;
  int queued = 0;
  if (ioctl(fd, SIOCOUTQ, &queued) != 0) return -1;
  return queued;
}

}  // namespace Quorvane::platform
