/*
 * Wraps socket descriptors in handles whose failing calls throw the library's exception, tagged
 * with this file and a line. Each QVSocket holds a smart pointer to a QVSocketCore, which records
 * the descriptor, its kind, family and protocol, and a closed flag. Copies of a handle reach the
 * same core, so a Close through one makes every copy refuse further use. Most calls pass through
 * Core, OpenCore or KindCore first, so a missing core, a closed socket or the wrong kind fails
 * before any system call. Waiting calls rebuild a one-descriptor poll set each round and, between
 * rounds, either ask a yield function or check a deadline. QVSocketSet keeps handles keyed by
 * descriptor and polls them together.
 */
#include "network/qvsocket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <memory>

#include "utilities/qvexception.h"
#include "utilities/qvsignalarms.h"
#include "utilities/qvtimes.h"
#include "utilities/qvyieldslices.h"

namespace Quorvane {

namespace {

// Source name given to every exception this file throws, beside the line that raised it.
constexpr char kSourceFile[] = "network/qvsocket";
// Microseconds per poll in the yield-asking datagram Read: 1000, so an idle wait asks the yield
// function about a thousand times a second.
constexpr long kYieldSlice = 1000;
// Microseconds per poll round in the blocked read and write, and in the yielding Connect when no
// yield function is given: 300000, a look every 0.3 s.
constexpr long kBlockSlice = 300000;
// Microseconds per poll round in waitTillNextSocketHasDataToRead; between rounds the members are
// checked for closed descriptors.
constexpr long kSetSlice = 500000;

// Refusals of an operation for the socket's kind; the message forms keep their
// own wording, two blanks included.
constexpr char kNeedsStreamToRead[] = "Socket is not a stream socket, address required for Read().";
constexpr char kNeedsStreamToWrite[] =
    "Socket is not a stream socket, address required for Write().";
constexpr char kNoMessagesToRead[] = "Socket is a stream socket. Message writing not supported.";
constexpr char kNoMessagesToWrite[] = "Socket is a stream socket.  Message writing not supported.";

// The code defaults to 0 where no errno applies, as for addressInUse and the back-out refusals.
[[noreturn]] void Fail(const char* message, unsigned line, qvexceptiontype type, int code = 0) {
  throw QVException(message, kSourceFile, line, type, code);
}

// True when the caller's yield function asks to back out.
bool BackOutQ(QVYieldFunction yield, void* cookie) {
  // A null yield function never backs out, so the waits that use it keep polling until the socket
  // is ready.
  return yield != nullptr && yield(cookie, nullptr);
}

// A fresh poll set on one descriptor with the given default event mask.
bool Poll(QVPollSet& set, int fd, short mask, long microseconds) {
  // The caller's set is reused across rounds, so it is cleared first and holds only this
  // descriptor.
  set.Clear();
  set.SetDefaultEvent(mask);
  set.Add(fd);
  return set.ReadyQ(microseconds);
}

// Repeats a system call that a signal interrupted before it did anything: the
// library's own signal handlers (child processes, signal-driven input) must
// not turn into failed reads, writes and accepts.
template <typename Call>
auto RetryOnSignal(Call call) -> decltype(call()) {
  // Loops only while a call fails with EINTR; success, zero and any other error return at once,
  // with errno left for the caller to read.
  for (;;) {
    const auto result = call();
    if (result >= 0 || errno != EINTR) return result;
  }
}

// Converts a wait in seconds to whole microseconds for one poll: 2.5 s gives 2500000, and 1e-7 s
// truncates to 0.
long SecondsToMicroseconds(double seconds) {
  if (!(seconds > 0)) return 0;  // negative or NaN: poll once
  const double us = std::trunc(seconds * 1000000.0);
  // Caps the result at 9e15 so that the cast to long cannot overflow on huge or infinite inputs.
  return us > 9.0e15 ? static_cast<long>(9.0e15) : static_cast<long>(us);
}

}  // namespace

// ---------------------------------------------------------------- core

QVSocketCore::QVSocketCore(int fd_, _qvsockettype type, int family_, int protocol_) {
  // Takes the descriptor as given and marks the core open, so its destructor will close it.
  Describe(fd_, type, family_, protocol_);
}

// If socket fails, fd is -1 yet the core is still marked open; Close and the destructor both skip
// a descriptor of -1.
QVSocketCore::QVSocketCore(int family_, int type, int protocol_) {
  // Close-on-exec from the start: a program another thread launches must not
  // inherit a link's socket.
  Describe(::socket(family_, type | SOCK_CLOEXEC, protocol_), convertToSocketType(type), family_, protocol_);
}

// Same as the typed form, but a raw type number is mapped through convertToSocketType first.
QVSocketCore::QVSocketCore(int fd_, int family_, int type, int protocol_) {
  Describe(fd_, convertToSocketType(type), family_, protocol_);
}

// Sets every field from the arguments, so each constructor leaves the core in one consistent
// state.
void QVSocketCore::Describe(int fd_, _qvsockettype type, int family_, int protocol_) {
  fd = fd_;
  socketType = convertToSocketType(type);
  ipProtocol = convertToIPProtocol(family_);
  // An explicit protocol of 1 or 2 is cast to the transport enum directly; otherwise the transport
  // follows the socket kind, and a raw or unknown kind gets transport 0.
  if (protocol_ == 1 || protocol_ == 2) {
    transport = static_cast<_qvtranportportocol>(protocol_);
  } else if (socketType == QVSocketTypeStream) {
    transport = QVStream;
  } else if (socketType == QVSocketTypeDatagram) {
    transport = QVDatagram;
  } else {
    transport = static_cast<_qvtranportportocol>(0);
  }
  family = family_;
  protocol = protocol_;
  // Only here does a core become open; a default-made core keeps closed true, so OpenCore refuses
  // it.
  closed = false;
}

namespace {

// A socket armed for signals is disarmed before it goes, so that the
// library's dispatch is given back once its last such socket closed.
void CloseSocket(int fd) noexcept {
  // Reads the status flags to learn whether signal-driven input is on; a failed read counts as not
  // armed.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags != -1 && (flags & O_ASYNC) != 0) QVDisarmForSignals(fd);
  ::close(fd);
}

}  // namespace

QVSocketCore::~QVSocketCore() {
  // A core already closed through QVSocket::Close is not closed again, because its descriptor
  // number may have been reused by then.
  if (!closed && fd != -1) CloseSocket(fd);
}

// Any family other than the three named gives QVNoProtocol.
_qvipprotocol QVSocketCore::convertToIPProtocol(int family_) {
  switch (family_) {
    case AF_INET:
      return QVIPV4;
    case AF_INET6:
      return QVIPV6;
    case AF_UNIX:
      return QVUnixDomain;
    default:
      return QVNoProtocol;
  }
}

_qvtranportportocol QVSocketCore::convertToTransportProtocol(int protocol_) {
  // Only 1 and 2 pass through; every other protocol number, 0 included, yields transport 0.
  if (protocol_ == 1 || protocol_ == 2) return static_cast<_qvtranportportocol>(protocol_);
  return static_cast<_qvtranportportocol>(0);
}

_qvsockettype QVSocketCore::convertToSocketType(int type) {
  // Values 1 to 3 map one for one onto the enumerators; a type with flags such as SOCK_NONBLOCK
  // or'ed in falls outside that range and gives QVSocketTypeNone.
  if (type >= 1 && type <= 3) return static_cast<_qvsockettype>(type);
  return QVSocketTypeNone;
}

// ---------------------------------------------------------------- handle

QVSocket::QVSocket() : core_(new QVSocketCore) {}

// Each of these constructors allocates its own core; only copying a handle shares one.
QVSocket::QVSocket(int fd, int family, _qvsockettype type, int protocol)
    : core_(new QVSocketCore(fd, type, family, protocol)) {}

QVSocket::QVSocket(int family, int type, int protocol)
    : core_(new QVSocketCore(family, type, protocol)) {}

QVSocket::QVSocket(int fd, int family, int type, int protocol)
    : core_(new QVSocketCore(fd, family, type, protocol)) {}

QVSocketCore& QVSocket::Core() const {
  // Guards every handle call: an empty core pointer throws missingObject instead of being
  // dereferenced.
  if (!core_) Fail("Socket core does not exist.", __LINE__, qvexceptiontype::missingObject);
  return *core_;
}

QVSocketCore& QVSocket::OpenCore() const {
  QVSocketCore& core = Core();
  // A socket that was closed and a core that was default-made both throw this same error.
  if (core.closed) Fail("Socket is closed.", __LINE__, qvexceptiontype::missingObject);
  return core;
}

// The kind is checked before the open state, so a closed socket of the wrong
// kind still reports its kind.
QVSocketCore& QVSocket::KindCore(bool stream, const char* message) const {
  // With stream true a stream socket is required; with false any other kind passes, datagram and
  // raw alike.
  if ((Core().socketType == QVSocketTypeStream) != stream) {
    Fail(message, __LINE__, qvexceptiontype::wrongSocketKind);
  }
  return OpenCore();
}

// These getters check only for a core, so they still answer after Close; the fd they return is
// then the old, closed number.
int QVSocket::GetRawSocket() const { return Core().fd; }
_qvsockettype QVSocket::GetType() const { return Core().socketType; }
_qvipprotocol QVSocket::GetProtocolType() const { return Core().ipProtocol; }
_qvtranportportocol QVSocket::GetTransportProtocolType() const { return Core().transport; }

int QVSocket::Bind(const QVAddress& address) {
  QVSocketCore& core = OpenCore();
  const int rc = ::bind(core.fd, static_cast<const sockaddr*>(address.GetBinaryAddress()),
                        address.GetBinaryAddressLength());
  if (rc != 0) {
    // EADDRINUSE gets its own exception type with no errno code, so callers can tell an occupied
    // address from other bind failures.
    if (errno == EADDRINUSE) Fail("Bind error.", __LINE__, qvexceptiontype::addressInUse, 0);
    Fail("Bind error.", __LINE__, qvexceptiontype::socketCallFailed, errno);
  }
  // Only 0 can reach here, since any nonzero result has already thrown.
  return rc;
}

int QVSocket::Bind(const QVAddress* address) {
  if (address == nullptr) {
    Fail("Argument QVAddress * cannot be NULL.", __LINE__, qvexceptiontype::badArgument);
  }
  return Bind(*address);
}

void QVSocket::Listen(int backlog) {
  QVSocketCore& core = OpenCore();
  if (::listen(core.fd, backlog) != 0) {
    Fail("Listen error.", __LINE__, qvexceptiontype::socketCallFailed, errno);
  }
}

QVSocket QVSocket::Accept(QVAddress** peer) {
  // Checks the open state before AcceptReady, which blocks in accept when the socket is in
  // blocking mode.
  OpenCore();
  return AcceptReady(peer);
}

QVSocket QVSocket::AcceptReady(QVAddress** peer) {
  QVSocketCore& core = OpenCore();
  // The storage is large enough for any address family, so an IPv6 or Unix peer fits.
  sockaddr_storage from{};
  socklen_t fromLength = sizeof from;
  const int fd = RetryOnSignal([&] {
    // The length is reset before each try because accept overwrites it with the peer's actual
    // length.
    fromLength = sizeof from;
    return ::accept4(core.fd, reinterpret_cast<sockaddr*>(&from), &fromLength, SOCK_CLOEXEC);
  });
  if (fd < 0) Fail("Accept error.", __LINE__, qvexceptiontype::socketCallFailed, errno);
  // The new handle copies the listener's family, kind and protocol.
  QVSocket accepted(fd, core.family, core.socketType, core.protocol);
  // Accepted sockets here do not inherit the listener's non-blocking and
  // signal-driven modes; callers rely on them being carried over.
  const int listenerFlags = ::fcntl(core.fd, F_GETFL);
  // Only O_NONBLOCK is added; the accepted socket's other status flags stay as they are.
  if (listenerFlags != -1 && (listenerFlags & O_NONBLOCK) != 0) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags != -1) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  }
  // Arms the new socket through the same helper ReceiveSignals uses.
  if (listenerFlags != -1 && (listenerFlags & O_ASYNC) != 0) QVArmForSignals(fd);
  // A null peer skips building the address; otherwise the caller owns the new object.
  if (peer != nullptr) {
    try {
      *peer = new QVIPAddress(reinterpret_cast<const sockaddr*>(&from));
    } catch (const std::bad_alloc&) {
      // A failed allocation becomes the library's outOfMemory exception, and the accepted handle
      // is dropped as it unwinds.
      Fail("Unable to allocate new QVAddress.", __LINE__, qvexceptiontype::outOfMemory);
    }
  }
  return accepted;
}

QVSocket QVSocket::Accept(QVAddress** peer, QVYieldFunction yield, void* cookie) {
  // Checks only the core here; the final Accept does the open check once a connection is waiting.
  const int fd = Core().fd;
  QVPollSet set;
  // A listener may wait for hours: it sleeps until a connection comes,
  // waking only to ask the yield function, when there is one.
  QVYieldSlices slices(yield != nullptr);
  // Each round ends either ready, which leads on to the accept, or after one slice, after which
  // the yield function may back out.
  while (!Poll(set, fd, 0, slices.Next())) {
    if (BackOutQ(yield, cookie)) {
      Fail("Backing out of Accept", __LINE__, qvexceptiontype::backOut);
    }
  }
  return Accept(peer);
}

QVSocket QVSocket::Accept(QVAddress** peer, double seconds) {
  const int fd = Core().fd;
  // The deadline is fixed once, before the first poll.
  const QVDate deadline = QVDate::initWithIntervalSinceNow(seconds);
  QVPollSet set;
  // Each poll may wait the full seconds again, so the deadline is checked only after a whole
  // slice: with 5 s, a quiet listener throws after about 5 s.
  while (!Poll(set, fd, 0, SecondsToMicroseconds(seconds))) {
    if (QVDate() >= deadline) Fail("Backing out of Accept", __LINE__, qvexceptiontype::backOut);
  }
  return Accept(peer);
}

void QVSocket::Connect(const QVAddress& address) {
  QVSocketCore& core = OpenCore();
  if (::connect(core.fd, static_cast<const sockaddr*>(address.GetBinaryAddress()),
                address.GetBinaryAddressLength()) == 0) {
    return;
  }
  // Any failure other than EINTR is final, with its errno as the exception's code.
  if (errno != EINTR) Fail("Connect error.", __LINE__, qvexceptiontype::socketCallFailed, errno);
  // An interrupted connect goes on in the background; calling it again would
  // fail, so wait for its outcome instead.
  QVPollSet set;
  // Loops until the poll reports the descriptor ready; success and failure alike end the wait.
  while (!Poll(set, core.fd, 1, -1)) {
  }
  int error = 0;
  socklen_t length = sizeof error;
  // SO_ERROR gives the connect's outcome: 0 for success, otherwise the errno it failed with.
  if (::getsockopt(core.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
    Fail("Getsockopt error.", __LINE__, qvexceptiontype::socketCallFailed, errno);
  }
  if (error != 0) Fail("Connect error.", __LINE__, qvexceptiontype::socketCallFailed, error);
}

void QVSocket::Connect(const QVAddress& address, QVYieldFunction yield, void* cookie) {
  // Fails early on a missing core; SetNonBlocking then adds the open check and leaves the socket
  // non-blocking after this call returns.
  Core();
  SetNonBlocking();
  const int fd = Core().fd;
  if (::connect(fd, static_cast<const sockaddr*>(address.GetBinaryAddress()),
                address.GetBinaryAddressLength()) == 0) {
    return;
  }
  // A connect the yield function backed out of is still under way (or has
  // ended since): called again, it waits for that attempt's outcome.
  if (errno == EISCONN) return;
  // EALREADY means an earlier attempt is still pending; it is waited on just like a fresh
  // EINPROGRESS.
  if (errno != EINPROGRESS && errno != EALREADY) {
    Fail("Connect error.", __LINE__, qvexceptiontype::socketCallFailed, errno);
  }
  QVPollSet set;
  // With a yield function each poll is a single look, and the function is asked between looks;
  // without one, the loop looks every 0.3 s.
  while (!Poll(set, fd, 3, yield != nullptr ? 0 : kBlockSlice)) {
    if (BackOutQ(yield, cookie)) Fail("Backing out of Connect.", __LINE__, qvexceptiontype::backOut);
  }
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
    Fail("Getsockopt error.", __LINE__, qvexceptiontype::socketCallFailed, errno);
  }
  if (error != 0) Fail("Connect error.", __LINE__, qvexceptiontype::socketCallFailed, error);
}

// Never throws: a missing core or an already closed socket makes it do nothing, so Close may be
// called any number of times.
void QVSocket::Close() noexcept {
  if (!core_) return;
  if (core_->fd != -1 && !core_->closed) {
    CloseSocket(core_->fd);
    // Marking the shared core closed makes every copy of this handle refuse further calls.
    core_->closed = true;
  }
}

void QVSocket::Shutdown(_qvshutdown how) {
  QVSocketCore& core = OpenCore();
  // A value outside the three shutdown enumerators is ignored without any error.
  if (how < 0 || how > 2) return;
  if (::shutdown(core.fd, how) != 0) {
    Fail("Shutdown error.", __LINE__, qvexceptiontype::socketCallFailed, errno);
  }
}

void QVSocket::SetNonBlocking() {
  QVSocketCore& core = OpenCore();
  const int flags = ::fcntl(core.fd, F_GETFL);
  if (flags == -1) Fail("Fcntl get error.", __LINE__, qvexceptiontype::systemCallFailed, errno);
  // Other status flags are kept; only O_NONBLOCK is added.
  if (::fcntl(core.fd, F_SETFL, flags | O_NONBLOCK) == -1) {
    Fail("Fcntl set non-blocking error.", __LINE__, qvexceptiontype::systemCallFailed, errno);
  }
}

// Returns the fcntl result, -1 on failure, instead of throwing; a failed F_GETFD is treated as no
// flags set.
int QVSocket::SetCloseOnExec() {
  QVSocketCore& core = OpenCore();
  const int flags = ::fcntl(core.fd, F_GETFD);
  return ::fcntl(core.fd, F_SETFD, (flags == -1 ? 0 : flags) | FD_CLOEXEC);
}

void QVSocket::ReceiveSignals() {
  QVSocketCore& core = OpenCore();
  // A false result from the helper throws systemCallFailed with the current errno.
  if (!QVArmForSignals(core.fd)) Fail("Fcntl F_SETFL error.", __LINE__, qvexceptiontype::systemCallFailed, errno);
}

void QVSocket::DontReceiveSignals() {
  QVSocketCore& core = OpenCore();
  if (!QVDisarmForSignals(core.fd)) Fail("Fcntl F_SETFL error.", __LINE__, qvexceptiontype::systemCallFailed, errno);
}

void QVSocket::SetOption(int level, int name, const void* value, socklen_t length) {
  QVSocketCore& core = OpenCore();
  if (::setsockopt(core.fd, level, name, value, length) != 0) {
    Fail("Setsockopt error.", __LINE__, qvexceptiontype::socketCallFailed, errno);
  }
}

void QVSocket::GetOption(int level, int name, void* value, socklen_t* length) {
  QVSocketCore& core = OpenCore();
  if (::getsockopt(core.fd, level, name, value, length) != 0) {
    Fail("Getsockopt error.", __LINE__, qvexceptiontype::socketCallFailed, errno);
  }
}

// The caller owns the returned address; the length getsockname reports is not passed on, as the
// address is built from the sockaddr alone.
QVIPAddress* QVSocket::GetName() {
  QVSocketCore& core = OpenCore();
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(core.fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    Fail("Getsockname error.", __LINE__, qvexceptiontype::socketCallFailed, errno);
  }
  try {
    return new QVIPAddress(reinterpret_cast<const sockaddr*>(&local));
  } catch (const std::bad_alloc&) {
    Fail("Unable to allocate new address.", __LINE__, qvexceptiontype::outOfMemory);
  }
}

QVSocket QVSocket::Duplicate() {
  QVSocketCore& core = OpenCore();
  // Copies stay close-on-exec like every link socket: a launched program
  // must not hold the connection.
  const int fd = ::fcntl(core.fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) Fail("Dup error.", __LINE__, qvexceptiontype::systemCallFailed, errno);
  // The copy gets a fresh core of its own, so closing it leaves the original open.
  return QVSocket(fd, core.family, core.socketType, core.protocol);
}

QVSocket& QVSocket::Duplicate(const QVSocket& other) {
  QVSocketCore& core = OpenCore();
  if (!other.core_) Fail("Socket core does not exist.", __LINE__, qvexceptiontype::missingObject);
  // Equal descriptors need nothing done, and dup3 would refuse them with EINVAL.
  if (other.core_->fd == core.fd) return *this;
  // dup3 closes this socket's descriptor and makes its number refer to the other socket, while
  // this core keeps its old family, kind and protocol.
  if (::dup3(other.core_->fd, core.fd, O_CLOEXEC) != core.fd) {
    Fail("Dup2 error.", __LINE__, qvexceptiontype::systemCallFailed, errno);
  }
  return *this;
}

// ---------------------------------------------------------------- reading

ssize_t QVSocket::Read(char* buffer, size_t length) {
  // Follows the socket's blocking mode; 0 means the peer has closed its side.
  QVSocketCore& core = KindCore(true, kNeedsStreamToRead);
  const ssize_t n = RetryOnSignal([&] { return ::read(core.fd, buffer, length); });
  if (n < 0) Fail("Read error.", __LINE__, qvexceptiontype::systemCallFailed, errno);
  return n;
}

ssize_t QVSocket::Read(QVAddress** from, char* buffer, size_t length, int flags) {
  QVSocketCore& core = OpenCore();
  // A stream socket falls back to the plain read, leaving from untouched and the flags unused.
  if (core.socketType == QVSocketTypeStream) return Read(buffer, length);
  sockaddr_storage sender{};
  socklen_t senderLength = sizeof sender;
  const ssize_t n = RetryOnSignal([&] {
    senderLength = sizeof sender;
    return ::recvfrom(core.fd, buffer, length, flags, reinterpret_cast<sockaddr*>(&sender),
                      &senderLength);
  });
  if (n < 0) Fail("Recvfrom error.", __LINE__, qvexceptiontype::socketCallFailed, errno);
  // A null from skips building the sender's address; otherwise the caller owns it.
  if (from != nullptr) {
    try {
      *from = new QVIPAddress(reinterpret_cast<const sockaddr*>(&sender));
    } catch (const std::bad_alloc&) {
      Fail("Unable to create new QVAddress.", __LINE__, qvexceptiontype::outOfMemory);
    }
  }
  return n;
}

ssize_t QVSocket::Read(QVAddress** from, char* buffer, size_t length, int flags,
                       QVYieldFunction yield, void* cookie) {
  // Waits for readability in 1 ms polls before delegating; with no yield function it simply keeps
  // polling.
  const int fd = OpenCore().fd;
  QVPollSet set;
  while (!Poll(set, fd, 0, kYieldSlice)) {
    if (BackOutQ(yield, cookie)) Fail("Backing out of Read.", __LINE__, qvexceptiontype::backOut);
  }
  return Read(from, buffer, length, flags);
}

ssize_t QVSocket::Read(msghdr* message, int flags) {
  // Message reads are for non-stream sockets only; a stream socket throws wrongSocketKind.
  QVSocketCore& core = KindCore(false, kNoMessagesToRead);
  const ssize_t n = RetryOnSignal([&] { return ::recvmsg(core.fd, message, flags); });
  if (n < 0) Fail("Recvmsg error.", __LINE__, qvexceptiontype::socketCallFailed, errno);
  return n;
}

template <typename Wait>
ssize_t QVSocket::ReadStream(char* buffer, size_t length, Wait wait) {
  // Wait supplies Slice for each poll's length, Unready after each round that finds nothing (it
  // may throw), and Restart before a repeated wait.
  const int fd = KindCore(true, kNeedsStreamToRead).fd;
  QVPollSet set;
  for (;;) {
    // A ready poll may mark either state; readable wins over exceptional, and a round with neither
    // set counts as unready.
    if (Poll(set, fd, 2, wait.Slice())) {
      if (set.SetQ(fd, QVEventReadable)) break;
      if (set.SetQ(fd, QVEventExceptional)) {
        Fail("Socket is in exception condition.", __LINE__, qvexceptiontype::socketException);
      }
    }
    wait.Unready();
  }
  for (;;) {
    // No RetryOnSignal here, since EINTR is handled in this loop along with EAGAIN.
    const ssize_t n = ::read(fd, buffer, length);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      Fail("Read error.", __LINE__, qvexceptiontype::systemCallFailed, errno);
    }
    // Readiness was reported but the data went elsewhere: wait again rather
    // than spin on the descriptor.
    wait.Restart();
    while (!Poll(set, fd, 0, wait.Slice())) wait.Unready();
  }
}

ssize_t QVSocket::ReadAndHandleBlock(char* buffer, size_t length, QVYieldFunction yield,
                                     void* cookie) {
  // Waits in 0.3 s rounds, letting the yield function decide after each empty round; Restart does
  // nothing because there is no deadline.
  struct YieldWait {
    QVYieldFunction yield;
    void* cookie;
    long Slice() const { return kBlockSlice; }
    void Unready() const {
      if (BackOutQ(yield, cookie)) Fail("Backing out of Read.", __LINE__, qvexceptiontype::backOut);
    }
    void Restart() const {}
  };
  return ReadStream(buffer, length, YieldWait{yield, cookie});
}

ssize_t QVSocket::Read(QVAddress**, char* buffer, size_t length, double seconds) {
  // The deadline is set when the read starts and renewed by Restart after a wake that found no
  // data, so with 2 s, 2 s of silence since the last wait throws backOut.
  struct TimedWait {
    double seconds;
    QVDate deadline;
    long Slice() const { return SecondsToMicroseconds(seconds); }
    void Unready() const {
      if (QVDate() >= deadline) Fail("Backing out of Read.", __LINE__, qvexceptiontype::backOut);
    }
    void Restart() { deadline = QVDate::initWithIntervalSinceNow(seconds); }
  };
  return ReadStream(buffer, length, TimedWait{seconds, QVDate::initWithIntervalSinceNow(seconds)});
}

// ---------------------------------------------------------------- writing

namespace {
// A peer that has gone must surface as EPIPE, not as a signal that ends the
// host program.
ssize_t SendStream(int fd, const char* buffer, size_t length) {
  // Send failures come back as -1 with errno rather than as exceptions; only the kind and open
  // checks throw.
  return RetryOnSignal([&] { return ::send(fd, buffer, length, MSG_NOSIGNAL); });
}
}  // namespace

// May send fewer than length bytes; the returned count tells how many went.
ssize_t QVSocket::Write(const char* buffer, size_t length) {
  QVSocketCore& core = KindCore(true, kNeedsStreamToWrite);
  return SendStream(core.fd, buffer, length);
}

ssize_t QVSocket::Write(const QVAddress& to, const char* buffer, size_t length, int flags) {
  QVSocketCore& core = OpenCore();
  // A stream socket ignores to and flags and sends as a plain Write.
  if (core.socketType == QVSocketTypeStream) return Write(buffer, length);
  return RetryOnSignal([&] {
    return ::sendto(core.fd, buffer, length, flags,
                    static_cast<const sockaddr*>(to.GetBinaryAddress()),
                    to.GetBinaryAddressLength());
  });
}

ssize_t QVSocket::Write(const QVAddress* to, const char* buffer, size_t length, int flags) {
  if (to == nullptr) Fail("Argument 1 cannot be a NULL pointer.", __LINE__, qvexceptiontype::badArgument);
  return Write(*to, buffer, length, flags);
}

ssize_t QVSocket::Write(const msghdr* message, int flags) {
  // Non-stream sockets only, matching the message read.
  QVSocketCore& core = KindCore(false, kNoMessagesToWrite);
  return RetryOnSignal([&] { return ::sendmsg(core.fd, message, flags); });
}

ssize_t QVSocket::WriteAndHandleBlock(const char* buffer, size_t length, QVYieldFunction yield,
                                      void* cookie) {
  const int fd = KindCore(true, kNeedsStreamToWrite).fd;
  QVPollSet set;
  for (;;) {
    // Waits for writability in 0.3 s rounds, then sends once; a partial send is returned as it is,
    // not completed.
    if (Poll(set, fd, 3, kBlockSlice)) {
      if (set.SetQ(fd, QVEventWritable)) return SendStream(fd, buffer, length);
      if (set.SetQ(fd, QVEventExceptional)) {
        Fail("Socket is in exception condition.", __LINE__, qvexceptiontype::socketException);
      }
    }
    // Also reached after a ready poll that marked neither writable nor exceptional, so that round
    // counts as unready too.
    if (BackOutQ(yield, cookie)) Fail("Backing out of Write.", __LINE__, qvexceptiontype::backOut);
  }
}

// ---------------------------------------------------------------- readiness

bool QVSocket::HasDataToReadQ() { return HasDataToReadQ(0); }

// Checks only for a core, not the open state; a zero wait makes a single look.
bool QVSocket::HasDataToReadQ(unsigned long microseconds) {
  QVPollSet set;
  return Poll(set, Core().fd, 0, static_cast<long>(microseconds));
}

bool QVSocket::CanWriteDataQ() { return CanWriteDataQ(0); }

bool QVSocket::CanWriteDataQ(unsigned long microseconds) {
  QVPollSet set;
  return Poll(set, Core().fd, 1, static_cast<long>(microseconds));
}

std::ostream& QVSocket::WriteSocket(std::ostream& os) const {
  // A handle without a core prints nothing; otherwise fd 7 of family 2, type 1, protocol 0 prints
  // <QVSocket family="2" sockettype="1" protocol="0">7</QVSocket>.
  if (!core_) return os;
  os << "<QVSocket family=\"" << core_->family << "\" sockettype=\"" << core_->socketType
     << "\" protocol=\"" << core_->protocol << "\">" << core_->fd << "</QVSocket>";
  return os;
}

bool QVSocket::operator==(const QVSocket& other) const {
  // Equality goes by descriptor number, so handles with separate cores on the same fd compare
  // equal, and a handle without a core equals only itself.
  if (this == &other) return true;
  if (!core_ || !other.core_) return false;
  return core_->fd == other.core_->fd;
}

bool QVSocket::operator<(const QVSocket& other) const {
  if (this == &other) return false;
  // A handle without a core sorts before any that has one; two without cores count as equal in
  // this order.
  if (!core_) return static_cast<bool>(other.core_);
  if (!other.core_) return false;
  return core_->fd < other.core_->fd;
}

std::ostream& operator<<(std::ostream& os, const QVSocket& socket) {
  return socket.WriteSocket(os);
}

// ---------------------------------------------------------------- socket set

void QVSocketSet::add(const QVSocket& socket) {
  if (!socket.HasCoreQ()) {
    Fail("Socket core does not exist.", __LINE__, qvexceptiontype::missingObject);
  }
  const int fd = socket.GetRawSocket();
  // emplace keeps an existing entry for the same descriptor, so adding another handle with that fd
  // changes nothing.
  sockets_.emplace(fd, socket);
  // largest_ only grows: remove and clear leave it, so it can name a descriptor no longer in the
  // set.
  if (fd > largest_) largest_ = fd;
}

void QVSocketSet::remove(const QVSocket& socket) {
  if (!socket.HasCoreQ()) {
    Fail("Socket core does not exist.", __LINE__, qvexceptiontype::missingObject);
  }
  // Removal goes by descriptor number, so any handle with the same fd removes the entry.
  sockets_.erase(socket.GetRawSocket());
}

void QVSocketSet::clear() {
  // Clears the last poll results too, so setQ reports nothing until the next wait.
  pollSet_.Clear();
  sockets_.clear();
}

bool QVSocketSet::setQ(QVSocket& socket) {
  if (!socket.HasCoreQ()) {
    Fail("Socket core does not exist.", __LINE__, qvexceptiontype::missingObject);
  }
  // Reads the result of the most recent wait; it does not poll.
  return pollSet_.SetQ(socket.GetRawSocket());
}

void QVSocketSet::fillPollSet() {
  pollSet_.Clear();
  // Rebuilt from scratch so that sockets added or removed since the last wait are reflected.
  for (const auto& [fd, socket] : sockets_) pollSet_.Add(fd);
}

bool QVSocketSet::waitTillSocketHasDataToRead(unsigned long microseconds) {
  fillPollSet();
  return pollSet_.ReadyQ(static_cast<long>(microseconds));
}

QVSocket QVSocketSet::waitTillNextSocketHasDataToRead() {
  if (sockets_.empty()) {
    Fail("Socket set is empty: there is no socket to wait on.", __LINE__,
         qvexceptiontype::badArgument);
  }
  fillPollSet();
  // Polls in 0.5 s rounds; each round that finds nothing checks every member and then refills the
  // set.
  while (!pollSet_.ReadyQ(kSetSlice)) {
    // A member closed behind the set's back makes every wait fail at once;
    // without this check the loop would spin forever.
    for (const auto& [fd, socket] : sockets_) {
      // F_GETFD fails with EBADF only for a descriptor number not open in this process.
      if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
        Fail("Socket is closed.", __LINE__, qvexceptiontype::missingObject);
      }
    }
    fillPollSet();
  }
  // The map is ordered by descriptor, so the lowest ready one is returned.
  for (const auto& [fd, socket] : sockets_) {
    if (pollSet_.SetQ(fd)) return socket;
  }
  return sockets_.begin()->second;  // unreachable: a ready set marks an entry
}

}  // namespace Quorvane
