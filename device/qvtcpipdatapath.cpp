// The connected device: bytes go out through a chunked queue drained by the
// device's writer thread, so a caller never waits for the network; bytes come
// in on the caller's thread in slices that let the yield function run;
// messages are two big-endian words on the message connection.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "device/qvtcpipclosewatch.h"
#include "device/qvtcpipdevice.h"
#include "device/qvtcpipworld.h"
#include "utilities/platform/qvpoll.h"
#include "utilities/platform/qvstreampeer.h"
#include "utilities/qvexception.h"

namespace Quorvane {

namespace {

// How often a closing side looks at the peer while it waits for the writer:
// a peer closing at the same moment must not wait on bytes nobody reads.
constexpr auto kDrainLook = std::chrono::milliseconds(5);
// How often a closing side looks whether the peer has acknowledged more:
// acknowledgements wake no wait, so the look is repeated, soon at first.
constexpr long kFirstLookMicroseconds = 50;
constexpr long kLongestLookMicroseconds = 1000;

bool StopYield(void* cookie, void*) { return static_cast<std::atomic<bool>*>(cookie)->load(); }

void PutWord(char* at, uint32_t value) {
  const uint32_t word = htonl(value);
  std::memcpy(at, &word, sizeof word);
}

enum class Input { open, ended, failed };

// Takes off the input waiting on the socket, at most a bounded amount (a
// peer that keeps sending is not drained for ever): open while more may
// come, ended at the end of the peer's stream, failed once the connection is.
Input TakeWaitingInput(int fd) noexcept {
  constexpr int kMostReads = 64;
  char scrap[4096];
  for (int i = 0; i < kMostReads; ++i) {
    const ssize_t n = ::recv(fd, scrap, sizeof scrap, MSG_DONTWAIT);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    if (n == 0) return Input::ended;
    return errno == EAGAIN || errno == EWOULDBLOCK ? Input::open : Input::failed;
  }
  return Input::open;
}

// Ends the data stream after every byte sent and keeps taking the input that
// comes until the peer has acknowledged them all, or has stalled: a socket
// closed with unread input, or one that input reaches after its close (the
// peer's answer to the close notice, say), resets the connection, and the
// system then throws away what of its send queue the peer has not yet taken.
// Once all is acknowledged the bytes are the peer's whatever comes after. A
// peer that has ended its own stream (or closed) is closing too: it reads
// nothing more, and nothing is waited for; nor is anything once the watch
// has given up.
void EndStreamBeforeClosing(int fd, bool peerClosed, QVTCPIPCloseWatch& watch) noexcept {
  if (fd < 0) return;
  ::shutdown(fd, SHUT_WR);
  Input input = TakeWaitingInput(fd);
  long look = kFirstLookMicroseconds;
  while (!peerClosed && input == Input::open && platform::UnacknowledgedBytes(fd) > 0 && !watch.GiveUpQ()) {
    platform::QVDescriptorWait wait{fd, 0, false, 0};
    platform::WaitForDescriptors(&wait, 1, look);
    input = TakeWaitingInput(fd);
    look = std::min(look * 2, kLongestLookMicroseconds);
  }
}

}  // namespace

std::unique_ptr<QVTCPIPDeviceThreadCore::Chunk> QVTCPIPDeviceThreadCore::TakeChunk() {
  if (spares.empty()) return std::unique_ptr<Chunk>(new Chunk);
  std::unique_ptr<Chunk> chunk = std::move(spares.back());
  spares.pop_back();
  chunk->committed = 0;
  chunk->sent = 0;
  return chunk;
}

void QVTCPIPDeviceThreadCore::RetireFront() {
  if (spares.size() < kSparesKept) spares.push_back(std::move(chunks.front()));
  chunks.pop_front();
}

void QVTCPIPDevice::RequireCore(const char* what) const {
  if (!core) Fail("Tcore object does not exist.", __LINE__, qvexceptiontype::missingObject);
  if (!connected.load()) {
    throw QVException(QVString("::") + what + " detected that the connection has closed.", "device/qvtcpip",
                      __LINE__, qvexceptiontype::connectionClosed, 0);
  }
}

void QVTCPIPDevice::StartWriter() {
  if (!core) core = std::make_unique<QVTCPIPDeviceThreadCore>();
  const QVString name = "TCPIP-" + Name() + "-WriteThread";
  core->thread.reset(caught([this, name] {
    QVThread::SetName(name);
    WriterLoop();
  }));
}

void QVTCPIPDevice::WriterLoop() {
  QVTCPIPDeviceThreadCore& c = *core;
  std::unique_lock<std::mutex> hold(c.lock);
  for (;;) {
    c.changed.wait(hold, [&] {
      return stop.load() || (!c.chunks.empty() && c.chunks.front()->sent < c.chunks.front()->committed);
    });
    if (stop.load()) return;
    QVTCPIPDeviceThreadCore::Chunk& chunk = *c.chunks.front();
    const size_t from = chunk.sent;
    const size_t to = chunk.committed;
    c.sending = true;
    // The caller writes only past the committed bytes, so the send needs no lock.
    hold.unlock();
    bool sentAll = !PeerWentQ();
    if (sentAll) {
      std::lock_guard<std::mutex> sending(c.sendLock);
      try {
        size_t done = from;
        while (done < to) {
          const ssize_t n = data.WriteAndHandleBlock(chunk.bytes + done, to - done, &StopYield, &stop);
          if (n <= 0) throw QVException("Write failed.", "device/qvtcpip", __LINE__, qvexceptiontype::socketCallFailed, 0);
          done += static_cast<size_t>(n);
        }
      } catch (const QVException&) {
        sentAll = false;
      }
    }
    hold.lock();
    c.sending = false;
    if (!sentAll) {
      // Later puts and flushes must fail, not queue bytes nobody sends.
      c.failed = true;
      connected.store(false);
      c.changed.notify_all();
      return;
    }
    chunk.sent = to;
    if (chunk.sent == QVTCPIPDeviceThreadCore::kChunkSize) c.RetireFront();
    c.changed.notify_all();
  }
}

bool QVTCPIPDevice::Drain(QVTCPIPCloseWatch& watch) noexcept {
  if (!core || !core->thread) return false;
  QVTCPIPDeviceThreadCore& c = *core;
  const auto sentAll = [&c] {
    if (c.failed) return true;
    for (const auto& chunk : c.chunks) {
      if (chunk->sent < chunk->committed) return false;
    }
    return true;
  };
  std::unique_lock<std::mutex> hold(c.lock);
  while (!c.changed.wait_for(hold, kDrainLook, sentAll)) {
    // The watch may ask the link's yield function: not under the queue's lock.
    hold.unlock();
    if (watch.GiveUpQ()) return false;
    // A peer closing at the same moment waits on its own writer in turn:
    // its bytes are taken (and dropped, this side reads no more) so that its
    // close notice can come, and after that notice, or the end of its
    // messages, it reads nothing more of ours.
    const bool peerClosing = TakeWaitingInput(dataFd.load()) != Input::open || PeerClosingQ();
    hold.lock();
    if (peerClosing) return true;
  }
  return false;
}

// Takes what came on the message connection meanwhile (nobody hears it now):
// true once the peer's close notice or the end of the connection has come.
bool QVTCPIPDevice::PeerClosingQ() noexcept {
  for (;;) {
    unsigned long code = 0;
    unsigned long argument = 0;
    const Incoming incoming = ReadMessageWithoutWaiting(&code, &argument);
    if (incoming == Incoming::none) return false;
    if (incoming != Incoming::message) return true;
  }
}

// The queue stays: a caller on another thread may still be writing into it
// (at the program's exit), and it goes with the device.
void QVTCPIPDevice::StopWriter() noexcept {
  if (!core) return;
  {
    std::lock_guard<std::mutex> hold(core->lock);
    stop.store(true);
  }
  core->changed.notify_all();
  if (core->thread) {
    try {
      core->thread->Join();
    } catch (const QVException&) {
    }
  }
}

void QVTCPIPDevice::EndConnection(QVDeviceYieldFunction yield, void* cookie) noexcept {
  // A yield function that asks to stop (the program's, once a signal is
  // ending it) ends the waits for the peer: the notice goes and the
  // connections close at once, and what the peer had not taken may be lost.
  QVTCPIPCloseWatch watch(dataFd.load(), peerTakes, yield, cookie);
  bool peerClosed = peerNoticeCame.load() || peerWent.load();
  if (connected.load()) {
    // Every committed byte goes to the socket first: the writer stops after the notice.
    peerClosed = Drain(watch);
    char word[4];
    PutWord(word, kClosedCode);
    try {
      WriteFull(mesg, word, sizeof word);
    } catch (const QVException&) {
    }
    connected.store(false);
    // Given up, the writer's wait for room ends now, not at the end of its
    // slice: a wait per link that ends an environment with many stalled
    // peers would add up again.
    if (watch.GivenUpQ()) ::shutdown(dataFd.load(), SHUT_WR);
  }
  StopWriter();
  EndStreamBeforeClosing(dataFd.load(), peerClosed, watch);
}

void QVTCPIPDevice::EndAtExit() noexcept {
  // Nothing of the program's is called once it exits: its objects may be
  // gone already. The watch's limit alone bounds the waits.
  yieldFunction.store(nullptr);
  EndConnection(nullptr, nullptr);
}

QVTCPIPDevice::~QVTCPIPDevice() {
  try {
    if (connected.load()) mesg.SetOption(QVOptionDontReceiveSignals);
  } catch (const QVException&) {
  }
  QVTCPIPWorld::RemoveDevice(this);
  EndConnection(yieldFunction.load(), yieldCookie.load());
  try {
    data.Close();
    mesg.Close();
  } catch (const QVException&) {
  }
}

void QVTCPIPDevice::LookAtPeer(std::chrono::steady_clock::time_point now) noexcept {
  if (connected.load()) peerTakes.Look(dataFd.load(), false, now);
}

void QVTCPIPDevice::WriteWindow(char** start, unsigned long* size) {
  if (start == nullptr || size == nullptr) Fail("Arguments cannot be NULL.", __LINE__, qvexceptiontype::badArgument);
  if (!core) Fail("Tcore object does not exist.", __LINE__, qvexceptiontype::missingObject);
  std::lock_guard<std::mutex> hold(core->lock);
  // A window is only room in the queue: after the peer's close notice it is
  // still handed out, so a flush whose bytes went out before the notice does
  // not fail; the next commit does. A dead writer or closed sockets refuse at once.
  if (core->failed || closed.load()) {
    Fail("::WriteWindow detected that the connection has closed.", __LINE__, qvexceptiontype::connectionClosed);
  }
  auto& chunks = core->chunks;
  if (chunks.empty() || chunks.back()->committed == QVTCPIPDeviceThreadCore::kChunkSize) {
    chunks.push_back(core->TakeChunk());
  }
  QVTCPIPDeviceThreadCore::Chunk& chunk = *chunks.back();
  *start = chunk.bytes + chunk.committed;
  *size = QVTCPIPDeviceThreadCore::kChunkSize - chunk.committed;
}

// The peer's message connection ends only as the peer goes (its close, its
// exit, its death), before the end of its data stream, which may still be
// on its way behind its last bytes. Bytes sent to a socket whose program has
// gone make its system reset the connection and throw away what of that
// stream it had not yet sent; so once the peer has gone nothing more is sent.
bool QVTCPIPDevice::PeerWentQ() noexcept {
  if (!peerWent.load() && platform::StreamPeerGoneQ(mesgFd.load())) {
    peerWent.store(true);
    connected.store(false);
  }
  return peerWent.load();
}

void QVTCPIPDevice::Write(char* start, unsigned long count) {
  if (count == 0) return;
  RequireCore("Write");
  if (PeerWentQ()) RequireCore("Write");
  {
    std::lock_guard<std::mutex> hold(core->lock);
    auto& chunks = core->chunks;
    // Only the window handed out last may be committed, and no further than it reaches.
    if (chunks.empty() || start != chunks.back()->bytes + chunks.back()->committed ||
        count > QVTCPIPDeviceThreadCore::kChunkSize - chunks.back()->committed) {
      Fail("Write is outside the last write window.", __LINE__, qvexceptiontype::badArgument);
    }
    chunks.back()->committed += count;
    if (SendWithoutWaiting()) return;
  }
  core->changed.notify_all();
}

// With the writer idle and one chunk pending, the caller's thread offers the
// bytes to the socket without waiting: a small packet then goes out without
// the hop to the writer thread. Answers true when nothing is left to send.
bool QVTCPIPDevice::SendWithoutWaiting() {
  QVTCPIPDeviceThreadCore& c = *core;
  if (c.sending || c.failed || c.chunks.size() != 1) return false;
  QVTCPIPDeviceThreadCore::Chunk& chunk = *c.chunks.front();
  const int fd = dataFd.load();
  while (chunk.sent < chunk.committed) {
    const ssize_t n = ::send(fd, chunk.bytes + chunk.sent, chunk.committed - chunk.sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) return false;  // full or failing: the writer waits for room or reports the failure
    chunk.sent += static_cast<size_t>(n);
  }
  if (chunk.sent == QVTCPIPDeviceThreadCore::kChunkSize) c.RetireFront();
  return true;
}

void QVTCPIPDevice::Read(char** start, unsigned long* size) {
  if (start == nullptr || size == nullptr) Fail("Arguments cannot be NULL.", __LINE__, qvexceptiontype::badArgument);
  // Looked at once: the signal thread may mark the peer's close at any
  // moment, and a read begun on a connected link must not then fail as
  // closed with the peer's bytes unread. After the peer's close notice its
  // stream is read to its end: what it flushed before it closed may still be
  // on its way; so after the end of its message connection (it went
  // without a notice). After a failed send, what has arrived is still read.
  const bool open = connected.load();
  const bool readOn = open || (!closed.load() && !streamEnded.load() &&
                               (peerNoticeCame.load() || peerWent.load() || data.HasDataToReadQ()));
  if (!core || !readOn) RequireCore("Read");
  *start = nullptr;
  *size = 0;
  if (yieldFunction.load() != nullptr && !data.HasDataToReadQ(kSliceMicroseconds)) {
    if (QVCallYielder(yieldFunction.load(), yieldCookie.load(), nullptr) != 0) {
      Fail("Yield function generated an abort.", __LINE__, qvexceptiontype::yieldAbort);
    }
    *start = readBuffer;
    return;
  }
  ssize_t n = 0;
  try {
    n = data.ReadAndHandleBlock(readBuffer, kReadBufferSize, &EndPointYield, this);
  } catch (const QVException& e) {
    // The peer's answer to its notice may reach its socket after the close
    // and reset the stream: once every byte before it is read, that is the
    // peer's close too.
    if (!peerNoticeCame.load() || e.getType() != qvexceptiontype::systemCallFailed) throw;
  }
  *start = readBuffer;
  *size = n > 0 ? static_cast<unsigned long>(n) : 0;
  if (n <= 0) {
    streamEnded.store(true);
    connected.store(false);
  }
}

void QVTCPIPDevice::ReadComplete(char* start, unsigned long count) {
  if (start == nullptr && count > 0) {
    Fail("Buffer cannot be NULL if length > 0.", __LINE__, qvexceptiontype::badArgument);
  }
  if (!core) Fail("Tcore object does not exist.", __LINE__, qvexceptiontype::missingObject);
  if (count > 0 && !connected.load() && closed.load()) RequireCore("ReadComplete");
}

bool QVTCPIPDevice::HasDataQ() {
  if (connected.load()) return data.HasDataToReadQ();
  if (Side == 1 && closed.load()) return data.HasDataToReadQ();
  return true;
}

void QVTCPIPDevice::WriteMessage(unsigned long code, unsigned long argument) {
  if (!connected.load()) {
    Fail("::WriteMessage detected that the connection has closed.", __LINE__, qvexceptiontype::connectionClosed);
  }
  // One write: a reader never sees the code without its argument close behind.
  char words[8];
  PutWord(words, static_cast<uint32_t>(code));
  PutWord(words + 4, static_cast<uint32_t>(argument));
  WriteFull(mesg, words, sizeof words);
}

void QVTCPIPDevice::WriteMessageWithoutWaiting(unsigned long code, unsigned long argument) {
  char words[8];
  PutWord(words, static_cast<uint32_t>(code));
  PutWord(words + 4, static_cast<uint32_t>(argument));
  size_t sent = 0;
  while (sent < sizeof words) {
    const ssize_t n = mesg.Write(words + sent, sizeof words - sent);
    if (n <= 0) Fail("Write failed.", __LINE__, qvexceptiontype::socketCallFailed);
    sent += static_cast<size_t>(n);
  }
}

void QVTCPIPDevice::ReadMessage(unsigned long* code, unsigned long* argument) {
  if (code == nullptr || argument == nullptr) Fail("Arguments cannot be NULL.", __LINE__, qvexceptiontype::badArgument);
  if (!connected.load()) {
    Fail("::ReadMessage detected that the connection has closed.", __LINE__, qvexceptiontype::connectionClosed);
  }
  const int fd = mesgFd.load();
  uint32_t first = 0;
  uint32_t second = 0;
  for (;;) {
    QVTCPIPMessageStream::Got got;
    bool loneClose = false;
    {
      std::lock_guard<std::mutex> hold(messageLock);
      got = messages.Take(fd, false, &first, &second);
      loneClose = messages.LoneCloseQ();
    }
    if (got == QVTCPIPMessageStream::Got::nothing && loneClose) {
      // A closing peer may send its code alone; an argument is close behind or never comes.
      mesg.HasDataToReadQ(100);
      std::lock_guard<std::mutex> hold(messageLock);
      got = messages.Take(fd, true, &first, &second);
    }
    switch (got) {
      case QVTCPIPMessageStream::Got::message:
        *code = first;
        *argument = second;
        return;
      case QVTCPIPMessageStream::Got::ended:
        *code = kClosedCode;
        *argument = kClosedCode;
        return;
      case QVTCPIPMessageStream::Got::brokenCode:
        Fail("Read did not return correct byte number 1.", __LINE__, qvexceptiontype::badPreamble);
      case QVTCPIPMessageStream::Got::brokenArgument:
        Fail("Read did not return correct byte number 2.", __LINE__, qvexceptiontype::badPreamble);
      case QVTCPIPMessageStream::Got::nothing:
        break;
    }
    // The signal thread may take what comes meanwhile, the close notice too.
    if (!connected.load()) {
      *code = kClosedCode;
      *argument = kClosedCode;
      return;
    }
    if (!mesg.HasDataToReadQ(kSliceMicroseconds) && EndPointYield(this, nullptr)) {
      Fail("Backing out of Read.", __LINE__, qvexceptiontype::backOut);
    }
  }
}

QVTCPIPDevice::Incoming QVTCPIPDevice::ReadMessageWithoutWaiting(unsigned long* code,
                                                                   unsigned long* argument) noexcept {
  uint32_t first = 0;
  uint32_t second = 0;
  QVTCPIPMessageStream::Got got;
  {
    std::lock_guard<std::mutex> hold(messageLock);
    got = messages.Take(mesgFd.load(), true, &first, &second);
  }
  if (got == QVTCPIPMessageStream::Got::nothing) return Incoming::none;
  // A broken record means the connection ended too.
  if (got != QVTCPIPMessageStream::Got::message) return Incoming::ended;
  if (first == kClosedCode) return Incoming::closed;
  *code = first;
  *argument = second;
  return Incoming::message;
}

bool QVTCPIPDevice::HasMessageQ() { return mesg.HasDataToReadQ(); }

void QVTCPIPDevice::SetMessageHandler(QVDeviceMessageHandler handler, void* cookie) {
  std::lock_guard<std::mutex> hold(handlerLock);
  messageHandler = handler;
  messageCookie = cookie;
}

void QVTCPIPDevice::GetMessageHandler(QVDeviceMessageHandler* handler, void** cookie) {
  std::lock_guard<std::mutex> hold(handlerLock);
  if (handler != nullptr) *handler = messageHandler;
  if (cookie != nullptr) *cookie = messageCookie;
}

void QVTCPIPDevice::SetYieldFunction(QVDeviceYieldFunction function, void* cookie) {
  yieldCookie.store(cookie);
  yieldFunction.store(function);
}

void QVTCPIPDevice::GetYieldFunction(QVDeviceYieldFunction* function, void** cookie) {
  if (function != nullptr) *function = yieldFunction.load();
  if (cookie != nullptr) *cookie = yieldCookie.load();
}

void QVTCPIPDevice::CloseEndPoints() noexcept {
  connected.store(false);
  closed.store(true);
  // Shutting down wakes every reader and writer; the descriptors stay open
  // until the device is destroyed, so none is reused under another owner.
  const int dataDescriptor = dataFd.load();
  const int mesgDescriptor = mesgFd.load();
  if (dataDescriptor >= 0) ::shutdown(dataDescriptor, SHUT_RDWR);
  if (mesgDescriptor >= 0) ::shutdown(mesgDescriptor, SHUT_RDWR);
}

void QVTCPIPDevice::PeerClosed(bool noticeGiven) noexcept {
  if (noticeGiven) {
    // Before the zero byte: the reset it may bring must read as the close.
    peerNoticeCame.store(true);
    if (core) {
      std::lock_guard<std::mutex> sending(core->sendLock);
    }
    const int fd = dataFd.load();
    const char zero = 0;
    if (fd >= 0) [[maybe_unused]] ssize_t n = ::send(fd, &zero, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  } else {
    peerWent.store(true);
  }
  connected.store(false);
}

void QVTCPIPDevice::Deliver(unsigned long code, unsigned long argument) noexcept {
  // Terminate ends the link and is delivered too, as every device delivers it.
  if (code == 1) {
    connected.store(false);
  } else if (!connected.load()) {
    return;
  }
  QVDeviceMessageHandler handler = nullptr;
  void* cookie = nullptr;
  {
    std::lock_guard<std::mutex> hold(handlerLock);
    handler = messageHandler;
    cookie = messageCookie;
  }
  // Called without any lock of ours: the handler may set another handler or
  // close this very link.
  if (handler != nullptr) handler(cookie, static_cast<int>(code), static_cast<int>(argument));
}

}  // namespace Quorvane
