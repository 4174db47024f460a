// Construction, link names and the handshakes of the two wire models.
#include "device/qvtcpipdevice.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>

#include "device/qvtcpipworld.h"
#include "network/qvnetworkinspector.h"
#include "utilities/platform/qvpoll.h"
#include "utilities/platform/qvstreampeer.h"
#include "utilities/qvexception.h"
#include "utilities/qvsignalhandlermanager.h"
#include "utilities/qvversion.h"
#include "utilities/qvyieldslices.h"

namespace Quorvane {

namespace {

// Source tag for the exceptions this file raises, through Fail and through the rethrow in Listen.
constexpr char kSource[] = "device/qvtcpip";
// Mode bits. A mode may hold both, and then the constructor treats the link as listening, since it
// tests the Listen bit first.
constexpr unsigned long kListen = 2;
constexpr unsigned long kConnect = 4;
// Opening request of the old model. The connector sends it followed by one flag byte, 'Y' or 'N',
// so the listener reads kPreambleLength + 1 bytes: 13 + 1 = 14.
constexpr char kPreamble[] = "need_msg_port";
constexpr size_t kPreambleLength = sizeof kPreamble - 1;
// Bound on the old model's answer, which is read one byte at a time until its closing 'Y'. A peer
// that sends 256 bytes without one fails the step.
constexpr size_t kAnswerLimit = 256;
// What a wait for the data connection's peer watches: its shutdown, not the bytes it sends.
constexpr short kWatchPeerShutdown = 4;

// Goes through unsigned char because std::toupper has undefined behaviour for negative char values
// other than EOF.
QVString Upper(QVString text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// Applies the listed options in order, then sets TCP_NODELAY on the raw socket.
void SetOptions(QVEndPoint& endPoint, std::initializer_list<_qvconnectionoption> options) {
  for (_qvconnectionoption option : options) endPoint.SetOption(option);
  // Small packets go out at once: the link waits for their answers.
  const int on = 1;
  endPoint.GetSocket().SetOption(IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// The connections use the 8, 1, (0,) 9, (10,) 12 options: close-on-exec,
// keep-alive, reuse-address on connecting sides, linger, signals on a message
// connection, non-blocking.
void SetConnectionOptions(QVEndPoint& endPoint, bool connecting, bool messages) {
  // Non-blocking is set last, after every other option.
  SetOptions(endPoint, {QVOptionCloseOnExec, QVOptionKeepAlive});
  if (connecting) endPoint.SetOption(QVOptionReuseAddress);
  endPoint.SetOption(QVOptionLinger);
  if (messages) endPoint.SetOption(QVOptionReceiveSignals);
  endPoint.SetOption(QVOptionNonBlocking);
}

// Only an address-in-use failure is turned into nameInUse, keeping its text and code; any other
// failure propagates unchanged.
void Listen(QVEndPoint& endPoint) {
  endPoint.SetOption(QVOptionReuseAddress);
  try {
    endPoint.SetForListening();
  } catch (const QVException& e) {
    if (e.getType() != qvexceptiontype::addressInUse) throw;
    throw QVException(e.getWhat(), kSource, __LINE__, qvexceptiontype::nameInUse, e.getCode());
  }
}

// Decimal text of a port, for example 5001 becomes "5001".
QVString PortText(unsigned short port) { return std::to_string(port).c_str(); }

}  // namespace

// Always throws, with code 0. The caller passes its own __LINE__ so the exception names the line
// that failed.
void QVTCPIPDevice::Fail(const char* text, int line, qvexceptiontype type) {
  throw QVException(text, kSource, line, type, 0);
}

// The parameters come from the block. Protocol is checked case-insensitively by upper-casing it,
// and an empty protocol means this device's own.
QVTCPIPDevice::QVTCPIPDevice(char* block, QVTCPIPWorld* owner)
    : world(owner), parameters(block), madeBy(::getpid()) {
  if (parameters.Protocol.empty()) parameters.Protocol = QVTCPIPWorld::kProtocolName;
  parameters.Protocol = Upper(parameters.Protocol);
  if (parameters.Protocol != QVTCPIPWorld::kProtocolName) {
    Fail("Device does not support named protocol.", __LINE__, qvexceptiontype::unsupportedProtocol);
  }
  // A mode of 0 becomes Connect when the link has no name and Listen when it has one.
  if (parameters.Mode == 0) parameters.Mode = parameters.Name.empty() ? kConnect : kListen;
  if ((parameters.Mode & (kListen | kConnect)) == 0) {
    Fail("This device suports only Listen and Connect modes.", __LINE__, qvexceptiontype::unsupportedMode);
  }
  const bool listening = (parameters.Mode & kListen) != 0;
  // When both option flags are set, the new-model flag wins and the UUID check is never reached.
  // With neither flag set, oldModel keeps its initial value.
  if ((parameters.Options & QVUseNewTCPIPConnection) != 0) {
    oldModel = false;
  } else if ((parameters.Options & QVUseUUIDTCPIPConnection) != 0) {
    if (listening) {
      Fail("Bad link option, cannot use the UUID connection model with a listening link.", __LINE__,
           qvexceptiontype::badArgument);
    }
    oldModel = false;
    uuidModel = true;
  }
  UseAnyAddr = (parameters.Options & QVUseAnyNetworkAddress) != 0;
  // The reported options name the new model unless the link uses the old one; ServerProtocol may
  // add QVUseIPV6 later.
  reportedOptions = oldModel ? 0 : QVUseNewTCPIPConnection;
  // This constructor tolerates a null world. The constructor that takes QVDeviceParameters rejects
  // one.
  if (world != nullptr) world->StartInterfaceThread();
  // Any mode with the Connect bit and no Listen bit connects, in both models.
  Side = listening ? 1 : 0;
  if (listening) {
    if (oldModel) OldCreateServer();
    else CreateServer();
  } else if (oldModel) {
    OldCreateClient();
  } else {
    CreateClient();
  }
}

// Builds a listening link whose two connections were accepted elsewhere and arrive as
// ExtraPointers[0] (data) and ExtraPointers[1] (messages). It always uses the new model, and the
// accepted flag makes ConnectServer skip its accepts.
QVTCPIPDevice::QVTCPIPDevice(QVDeviceParameters* given, QVTCPIPWorld* owner) : world(owner), madeBy(::getpid()) {
  if (given == nullptr || owner == nullptr) {
    Fail("Arguments cannot be NULL to TCPIP device constructor", __LINE__, qvexceptiontype::badArgument);
  }
  if (given->Protocol.empty()) given->Protocol = QVTCPIPWorld::kProtocolName;
  given->Protocol = Upper(given->Protocol);
  if (given->Protocol != QVTCPIPWorld::kProtocolName) {
    Fail("Device does not support named protocol.", __LINE__, qvexceptiontype::unsupportedProtocol);
  }
  if ((given->Mode & kListen) == 0) {
    Fail("This constructor for the TCPIP device only supports listening links.", __LINE__,
         qvexceptiontype::unsupportedMode);
  }
  oldModel = false;
  reportedOptions = QVUseUUIDTCPIPConnection;
  world->StartInterfaceThread();
  if (given->ExtraPointers.empty() || given->ExtraPointers[0] == nullptr) {
    Fail("Data EndPoint not contained in device parameters.", __LINE__, qvexceptiontype::badArgument);
  }
  if (given->ExtraPointers.size() < 2 || given->ExtraPointers[1] == nullptr) {
    Fail("Mesg EndPoint not contained in device parameters.", __LINE__, qvexceptiontype::badArgument);
  }
  data = *static_cast<QVEndPoint*>(given->ExtraPointers[0]);
  mesg = *static_cast<QVEndPoint*>(given->ExtraPointers[1]);
  accepted = true;
  LinkHostName = data.GetAddress().GetPresentationName();
  Side = 1;
}

QVString QVTCPIPDevice::ProtocolName() const { return QVTCPIPWorld::kProtocolName; }
unsigned long QVTCPIPDevice::Modes() { return QVTCPIPWorld::kModes; }
QVString QVTCPIPDevice::Id() const { return world->Id(); }
QVString QVTCPIPDevice::GetCompileTime() const { return world->GetCompileTime(); }

// Parses the link name and location into nap. Answers whether the name held a host. Without one,
// the network inspector picks the local hostname and protocol under the interface thread's mutex,
// preferring IPv6 when QVUseIPV6 is set. With one, the protocol follows from the name.
bool QVTCPIPDevice::ChooseHost(_qvipprotocol& protocol) {
  nap = QVNameAndPorts::Parse(parameters.Name, parameters.Location);
  // A port outside 0-65535 would otherwise be read as "any port": a listener
  // would wait where its peer cannot find it.
  if (!QVTCPIPPortInRange(nap.DataPort) || !QVTCPIPPortInRange(nap.MesgPort)) {
    Fail("Link name holds a port number outside 0-65535.", __LINE__, qvexceptiontype::badLinkName);
  }
  const bool given = !nap.Hostname.empty();
  if (!given) {
    QVInterfaceContainer* container = world->GetInterfaceContainer();
    std::lock_guard<std::mutex> hold(world->GetInterfaceThreadMutex());
    QVNetworkInspector inspector;
    auto [host, chosen] = inspector.getLocalHostnameAndProtocol(*container, (parameters.Options & QVUseIPV6) != 0);
    nap.Hostname = host;
    protocol = chosen;
  } else {
    protocol = GetNameProtocol(nap.Hostname);
  }
  return given;
}

// Only an explicitly named IPv4 host clashes with a requested IPv6 link; a host chosen here is
// taken as it comes. The refusal type lets the new model report badArgument and the old one
// badLinkName.
_qvipprotocol QVTCPIPDevice::ServerProtocol(qvexceptiontype refusal) {
  _qvipprotocol protocol = QVIPV4;
  if (ChooseHost(protocol) && protocol == QVIPV4 && (parameters.Options & QVUseIPV6) != 0) {
    Fail("IPV6 link requested but linkname contains IPV4 hostname.", __LINE__, refusal);
  }
  if (protocol == QVIPV6) reportedOptions |= QVUseIPV6;
  return protocol;
}

// With UseAnyAddr the listener binds the wildcard address at that port; otherwise it binds the
// named host.
void QVTCPIPDevice::ListenOn(QVEndPoint& endPoint, _qvipprotocol protocol, const QVString& port) {
  const unsigned short number = QVTCPIPPortNumber(port);
  const QVIPAddress address = UseAnyAddr ? QVIPAddress::initForAnyAddressWithPort(number, protocol)
                                         : QVIPAddress(nap.Hostname, protocol, number);
  endPoint = QVEndPoint(protocol, QVStream, address);
  Listen(endPoint);
}

// The new model listens only on the data port. ConnectServer accepts both the data and the message
// connection from this one listener, in that order.
void QVTCPIPDevice::CreateServer() {
  const _qvipprotocol protocol = ServerProtocol(qvexceptiontype::badArgument);
  ListenOn(data, protocol, nap.DataPort);
  LinkHostName = nap.Hostname;
}

// The old model listens on two ports, one for each connection.
void QVTCPIPDevice::OldCreateServer() {
  const _qvipprotocol protocol = ServerProtocol(qvexceptiontype::badLinkName);
  ListenOn(data, protocol, nap.DataPort);
  ListenOn(mesg, protocol, nap.MesgPort);
  LinkHostName = nap.Hostname;
}

// A connector must know the data port. A missing message port is allowed: the old handshake can
// ask for it.
QVIPAddress QVTCPIPDevice::ClientAddress(qvexceptiontype refusal, _qvipprotocol* protocol) {
  *protocol = QVIPV4;
  ChooseHost(*protocol);
  if (nap.DataPort.empty()) Fail("Link name does not contain the data port number.", __LINE__, refusal);
  return QVIPAddress(nap.Hostname, *protocol, QVTCPIPPortNumber(nap.DataPort));
}

// Both endpoints aim at the data port. ConnectClient connects data first, then messages, matching
// the order in which ConnectServer accepts them.
void QVTCPIPDevice::CreateClient() {
  _qvipprotocol protocol = QVIPV4;
  const QVIPAddress address = ClientAddress(qvexceptiontype::badLinkName, &protocol);
  data = QVEndPoint(protocol, QVStream, address);
  mesg = QVEndPoint(protocol, QVStream, address);
  LinkHostName = nap.Hostname;
}

// The message endpoint is built later, in step 2 of OldConnectClient, once its port is known.
void QVTCPIPDevice::OldCreateClient() {
  _qvipprotocol protocol = QVIPV4;
  const QVIPAddress address = ClientAddress(qvexceptiontype::badArgument, &protocol);
  data = QVEndPoint(protocol, QVStream, address);
  LinkHostName = nap.Hostname;
}

// Answers the cached name once one is set. Until then it builds the name from nap and the host.
QVString QVTCPIPDevice::Name() {
  if (!LinkName.empty()) return LinkName;
  if (Side == 1) {
    // A listener is known by the ports it listens on, also where its name
    // left them to the system (no port, or port 0).
    if (QVTCPIPPortNumber(nap.DataPort) == 0) nap.DataPort = PortText(data.GetPort());
    if (oldModel && QVTCPIPPortNumber(nap.MesgPort) == 0) nap.MesgPort = PortText(mesg.GetPort());
  }
  const QVString name = QVTCPIPLinkName(nap.DataPort, nap.MesgPort, LinkHostName);
  // An old-model connector told only the data port learns the message port
  // in the handshake: until then it is known by the data port alone, and it
  // is named by both once it knows.
  if (!(oldModel && Side == 0 && nap.MesgPort.empty())) LinkName = name;
  return name;
}

// Accepts get a yield callback only when the program set a yield function; otherwise they get
// none.
QVYieldFunction QVTCPIPDevice::AcceptYield() const {
  return yieldFunction.load() != nullptr ? &EndPointYield : nullptr;
}

// The device's stop flag wins without calling the program. Otherwise a nonzero answer from the
// program's yield function means back out.
bool QVTCPIPDevice::EndPointYield(void* cookie, void*) {
  auto* device = static_cast<QVTCPIPDevice*>(cookie);
  if (device->stop.load()) return true;
  return QVCallYielder(device->yieldFunction.load(), device->yieldCookie.load(), nullptr) != 0;
}

// Either every byte is written or the call throws; there is no partial result.
void QVTCPIPDevice::WriteFull(QVEndPoint& endPoint, const char* buffer, size_t count) {
  if (!QVTCPIPWriteWhole(endPoint, buffer, count, &EndPointYield, this)) {
    Fail("Write on the connection failed.", __LINE__, qvexceptiontype::socketCallFailed);
  }
}

// Dispatches on model and side. Established runs only after the whole handshake succeeds. A
// handshake that throws, for example on backOut, leaves its finished steps recorded in place, so a
// later Connect resumes from there.
void QVTCPIPDevice::Connect() {
  // A connect that went on after a stop, or one made again, finds it done.
  if (connected.load()) return;
  if (oldModel) {
    if (Side == 1) {
      OldConnectServer();
    } else {
      OldConnectClient();
    }
  } else if (Side == 1) {
    ConnectServer();
  } else {
    ConnectClient();
  }
  Established();
}

// Runs a numbered step once. Steps already done are skipped, so Step(2) after stepsDone reached 3
// returns at once. If the body throws, stepsDone, place.written and place.read keep their
// progress, and a retry resumes the partial write or read. Success clears them for the next step.
template <typename Body>
void QVTCPIPDevice::Step(int number, Body&& body) {
  if (place.stepsDone > number) return;
  body();
  place.stepsDone = number + 1;
  place.written = 0;
  place.read.clear();
}

// Resumes after the place.written bytes sent by an earlier try, so a retried step must offer the
// same buffer contents.
void QVTCPIPDevice::WriteInStep(QVEndPoint& endPoint, const char* buffer, size_t count) {
  while (place.written < count) {
    const ssize_t n =
        endPoint.WriteAndHandleBlock(buffer + place.written, count - place.written, &EndPointYield, this);
    if (n <= 0) Fail("Write on the connection failed.", __LINE__, qvexceptiontype::socketCallFailed);
    place.written += static_cast<size_t>(n);
  }
}

// Gathers bytes into place.read until it holds count of them, at most 256 per read. Asking for
// place.read.size() + 1 reads exactly one more byte. Answers false at the end of the stream.
bool QVTCPIPDevice::ReadInStep(QVEndPoint& endPoint, size_t count) {
  while (place.read.size() < count) {
    char buffer[256];
    const size_t wanted = std::min(sizeof buffer, count - place.read.size());
    const ssize_t n = endPoint.ReadAndHandleBlock(buffer, wanted, &EndPointYield, this);
    if (n <= 0) return false;  // end of stream: never read it again
    place.read.append(buffer, static_cast<size_t>(n));
  }
  return true;
}

struct QVTCPIPHandshake {
  // Ours out, then the peer's in, on the data connection: steps first to
  // first + 2.
  static void ExchangeHeaders(QVTCPIPDevice& device, int first) {
    device.Step(first, [&] {
      const QVString own = QVTCPIPDeviceHeader(QVTCPIPWorld::version).Words();
      device.WriteInStep(device.data, own.data(), own.size());
    });
    QVTCPIPDeviceHeader& peer = device.peerHeader;
    device.Step(first + 1, [&] {
      if (!device.ReadInStep(device.data, QVTCPIPDeviceHeader::kWordBytes)) PeerEndedInHeader();
      peer.TakeWords(device.place.read.data());
    });
    device.Step(first + 2, [&] {
      if (!device.ReadInStep(device.data, static_cast<size_t>(peer.payloadSize))) PeerEndedInHeader();
      peer.TakePayload(device.place.read.data());
    });
  }
  [[noreturn]] static void PeerEndedInHeader() {
    QVTCPIPDevice::Fail("Read 0 bytes while attempting to read TCPIP header.", __LINE__, qvexceptiontype::deadPeer);
  }
  // Sends, for example, "id=<upper-case identity> connection=data", with no terminator.
  static void SendIdentity(QVTCPIPDevice& device, QVEndPoint& endPoint, const char* kind) {
    const QVString line = "id=" + Upper(device.identity.stringRepresentation()) + " connection=" + kind;
    device.WriteInStep(endPoint, line.data(), line.size());
  }
};

void QVTCPIPDevice::ConnectServer() {
  // Connections handed in need only their options set; step 1 is then never run, and the headers
  // follow as steps 2 to 4.
  if (accepted) {
    // Handed in by the link server: messages must raise signals as ours do.
    Step(0, [&] {
      SetConnectionOptions(data, false, false);
      SetConnectionOptions(mesg, false, true);
    });
  } else {
    // The first connection accepted is the data connection. It is kept in place so a retried step
    // 1 still has it.
    Step(0, [&] {
      place.dataConnection = data.GetIncomingConnection(AcceptYield(), this);
      SetConnectionOptions(place.dataConnection, false, false);
    });
    // The second connection on the same listener becomes the message connection. The listener is
    // then closed and replaced by the accepted data connection.
    Step(1, [&] {
      AwaitMessageConnection(data, place.dataConnection);
      mesg = data.GetIncomingConnection();
      SetConnectionOptions(mesg, false, true);
      data.Close();
      data = place.dataConnection;
      place.dataConnection = QVEndPoint();
    });
  }
  QVTCPIPHandshake::ExchangeHeaders(*this, 2);
}

void QVTCPIPDevice::ConnectClient() {
  // The step numbers stay fixed even when the identity steps do nothing, so the header steps are
  // always 4 to 6.
  Step(0, [&] {
    data.Connect(&EndPointYield, this);
    SetConnectionOptions(data, true, false);
  });
  Step(1, [&] {
    if (uuidModel) QVTCPIPHandshake::SendIdentity(*this, data, "data");
  });
  Step(2, [&] {
    mesg.Connect(&EndPointYield, this);
    SetConnectionOptions(mesg, true, true);
  });
  Step(3, [&] {
    if (uuidModel) QVTCPIPHandshake::SendIdentity(*this, mesg, "mesg");
  });
  QVTCPIPHandshake::ExchangeHeaders(*this, 4);
}

// The old listener accepts the data connection, reads the preamble and its flag, answers, then
// accepts the message connection on its second port.
void QVTCPIPDevice::OldConnectServer() {
  Step(0, [&] {
    SndMsgPort = false;
    data.GetIncomingAndDuplicate(AcceptYield(), this);
    SetConnectionOptions(data, false, false);
  });
  Step(1, [&] {
    if (!ReadInStep(data, kPreambleLength + 1)) {
      Fail("Read 0 bytes while attempting to read TCPIP preamble.", __LINE__, qvexceptiontype::deadPeer);
    }
    const QVString& preamble = place.read;
    // strnlen stops at an embedded NUL, so a request cut short by one reads as shorter than the
    // preamble and fails.
    const QVString text(preamble.data(), strnlen(preamble.data(), kPreambleLength + 1));
    if (text.size() < kPreambleLength || text.find(kPreamble) == QVString::npos) {
      Fail("TCPIP Preamble does not contain valid value.", __LINE__, qvexceptiontype::badPreamble);
    }
    // A 'Y' anywhere in the 14 bytes means the connector does not know the message port and must
    // be told it.
    SndMsgPort = text.find('Y') != QVString::npos;
  });
  Step(2, [&] {
    // Either "msg_port=" with the port and a closing 'Y' (port 5001 gives "msg_port=5001Y"), or
    // "OKY".
    const QVString answer = (SndMsgPort ? "msg_port=" + PortText(mesg.GetPort()) : QVString("OK")) + "Y";
    WriteInStep(data, answer.data(), answer.size());
  });
  Step(3, [&] {
    AwaitMessageConnection(mesg, data);
    mesg.GetIncomingAndDuplicate();
    SetConnectionOptions(mesg, false, true);
  });
}

// A connector that dies once its data connection is made never makes its
// message connection: the wait for that connection sleeps until it comes or
// the data connection's peer shuts down (the connector's death or close),
// waking between for the yield function, when there is one, as the socket
// layer's accept does. A connection already waiting is taken before the
// peer is looked at.
void QVTCPIPDevice::AwaitMessageConnection(QVEndPoint& listening, QVEndPoint& dataConnection) {
  // Waits on the listener for a connection and on the data peer for its shutdown. Each wait lasts
  // the slice the yield slices give.
  const int peer = dataConnection.GetSocket().GetRawSocket();
  platform::QVDescriptorWait waits[] = {{listening.GetSocket().GetRawSocket(), 0, false, 0},
                                        {peer, kWatchPeerShutdown, false, 0}};
  QVYieldSlices slices(AcceptYield() != nullptr);
  for (;;) {
    // The order of the checks means a connection already queued is accepted even if the data peer
    // has gone meanwhile.
    platform::WaitForDescriptors(waits, std::size(waits), slices.Next());
    if (listening.HasConnectionQ()) return;
    if (platform::StreamPeerGoneQ(peer)) {
      Fail("The peer closed its data connection before it made its message connection.", __LINE__,
           qvexceptiontype::deadPeer);
    }
    if (EndPointYield(this, nullptr)) Fail("Backing out of Accept", __LINE__, qvexceptiontype::backOut);
  }
}

// The old connector sends "need_msg_port" and then 'Y' when its name gave no message port, 'N'
// when it did. It reads the answer up to 'Y' and connects the message connection to the data
// peer's host.
void QVTCPIPDevice::OldConnectClient() {
  Step(0, [&] {
    data.Connect(&EndPointYield, this);
    SetConnectionOptions(data, true, false);
  });
  Step(1, [&] {
    const QVString request = QVString(kPreamble) + (nap.MesgPort.empty() ? "Y" : "N");
    WriteInStep(data, request.data(), request.size());
  });
  Step(2, [&] {
    // The answer ends with its 'Y'; read a byte at a time, so that nothing
    // after it is taken from the link's stream.
    while (place.read.empty() || place.read.back() != 'Y') {
      if (place.read.size() >= kAnswerLimit) {
        Fail("TCPIP preamble answer is too long.", __LINE__, qvexceptiontype::wrapped);
      }
      if (!ReadInStep(data, place.read.size() + 1)) {
        Fail("Unable to read response character.", __LINE__, qvexceptiontype::wrapped);
      }
    }
    const QVString& answer = place.read;
    // The port is what lies between '=' and the closing 'Y'. For "msg_port=5001Y", start is 9 and
    // the length is 14 - 1 - 9 = 4, which gives "5001". A name that already held the port ignores
    // the answer's text.
    if (nap.MesgPort.empty()) {
      const size_t equals = answer.find('=');
      const size_t start = equals == QVString::npos ? 0 : equals + 1;
      nap.MesgPort = answer.substr(start, answer.size() - 1 - std::min(start, answer.size() - 1));
    }
    // Read past its field, the port would be "any port", and the connect would
    // fail as if refused.
    if (!QVTCPIPPortInRange(nap.MesgPort)) {
      Fail("TCPIP preamble answer names a port outside 0-65535.", __LINE__, qvexceptiontype::wrapped);
    }
    // The message connection goes to the host the data connection reached, with the same protocol
    // and transport.
    const QVIPAddress address(data.GetAddress().GetPresentationName(), data.GetProtocol(),
                              QVTCPIPPortNumber(nap.MesgPort));
    mesg = QVEndPoint(data.GetProtocol(), data.GetTransport(), address);
  });
  Step(3, [&] {
    mesg.Connect(&EndPointYield, this);
    SetConnectionOptions(mesg, true, true);
  });
}

void QVTCPIPDevice::Established() {
  // Programs may rely on a connected link making the process ignore SIGPIPE;
  // the device's own sends never raise it (MSG_NOSIGNAL) either way.
  QVSignalHandlerManager::ignoreForALink(SIGPIPE);
  // The raw descriptors are stored before connected is set, so a thread that sees the link
  // connected also finds its descriptors. The writer starts last, with the link already marked
  // connected.
  dataFd.store(data.GetSocket().GetRawSocket());
  mesgFd.store(mesg.GetSocket().GetRawSocket());
  connected.store(true);
  closed.store(false);
  StartWriter();
}

// A connected link, or a listener after its close, asks the data endpoint; in every other state
// the answer is true.
bool QVTCPIPDevice::ConnectReady() {
  if (connected.load()) return data.HasConnectionQ();
  if (Side == 1 && closed.load()) return data.HasConnectionQ();
  return true;
}

// False in a child made by fork, whose process id differs from the one recorded at construction.
bool QVTCPIPDevice::MadeHereQ() const noexcept { return madeBy == ::getpid(); }

// A connector that is not yet connected still counts as having a connection unless it has closed;
// a listener does not.
bool QVTCPIPDevice::HasConnectionQ() {
  if (connected.load()) return !closed.load();
  return Side == 0 && !closed.load();
}

// Prints the device's state as nested tags, with pointers shown as addresses and the yield
// function and message handler shown only as 1 or 0.
void QVTCPIPDevice::PrintDevice(std::ostream& os) const {
  os << "<QVTCPIPDevice><World>" << static_cast<const void*>(world) << "</World><DeviceParameters>";
  parameters.PrintParameters(os);
  os << "</DeviceParameters><LinkName>" << LinkName << "</LinkName><LinkHostName>" << LinkHostName
     << "</LinkHostName><NAP>" << nap << "</NAP><Side>" << Side << "</Side><Data>" << data << "</Data><Mesg>" << mesg
     << "</Mesg><Connected>" << (connected.load() ? 1 : 0) << "</Connected><Closed>" << (closed.load() ? 1 : 0)
     << "</Closed><SndMsgPort>" << (SndMsgPort ? 1 : 0) << "</SndMsgPort><UseAnyAddr>" << (UseAnyAddr ? 1 : 0)
     << "</UseAnyAddr><Tcore>" << static_cast<const void*>(core.get()) << "</Tcore><BytesRead>" << BytesRead
     << "</BytesRead><BytesWrote>" << BytesWrote << "</BytesWrote><YieldCookie>" << yieldCookie.load()
     << "</YieldCookie><YieldFunction>" << (yieldFunction.load() != nullptr ? 1 : 0) << "</YieldFunction><MsgCookie>"
     << messageCookie << "</MsgCookie><MsgHandler>" << (messageHandler != nullptr ? 1 : 0)
     << "</MsgHandler></QVTCPIPDevice>";
}

}  // namespace Quorvane
