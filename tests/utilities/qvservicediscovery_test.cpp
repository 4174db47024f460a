// The service manager against the stand-in DNS-SD library: what each request
// asks of the platform, how replies delivered through a request's descriptor
// become callbacks on the manager's thread, the TXT record and interface of a
// registration, platform refusals, stops, and the thread's life.
#include <arpa/inet.h>
#include <net/if.h>

#include <atomic>
#include <climits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fakednssd/fakednssd.h"
#include "support/qvtest.h"
#include "tests/utilities/qvtestprocesses.h"
#include "utilities/qvexception.h"
#include "utilities/qvservicediscovery.h"

namespace {

using Quorvane::QVException;
using Quorvane::QVServiceManager;
using TXTPairs = std::vector<std::pair<std::string, std::string>>;

// "QV-DarwinServiceManager" as the system keeps it (15 bytes).
constexpr char kThreadName[] = "QV-DarwinServic";

// One OnEvent call as it arrived: the reference of the request it answered, the event number and
// the name, with a null name stored as the text "(null)" so it can still be compared.
struct Event {
  void* reference;
  int event;
  std::string name;
};

// One OnResolve call: the link name, protocol and options that the manager built from a resolve
// reply's host, port and TXT record.
struct Resolved {
  std::string name;
  std::string linkName;
  std::string protocol;
  int options;
};

// Collects what the callbacks receive; the context of every request.
struct Recorder {
  // Guards both vectors, because the callbacks push from the manager's thread while the test
  // counts and reads from its own.
  std::mutex lock;
  std::vector<Event> events;
  std::vector<Resolved> resolved;

  size_t EventCount() {
    std::lock_guard<std::mutex> guard(lock);
    return events.size();
  }
  size_t ResolvedCount() {
    std::lock_guard<std::mutex> guard(lock);
    return resolved.size();
  }

  // Static, so that it converts to the plain callback pointer the manager takes; the Recorder
  // comes back through the context given with each request.
  static void OnEvent(RVEnvironment*, RVServiceRef reference, int event, const char* name, void* context) {
    auto* self = static_cast<Recorder*>(context);
    std::lock_guard<std::mutex> guard(self->lock);
    self->events.push_back({reference, event, name != nullptr ? name : "(null)"});
  }
  static void OnResolve(RVEnvironment*, RVServiceRef, const char* name, const char* linkName, const char* protocol,
                        int options, void* context) {
    auto* self = static_cast<Recorder*>(context);
    std::lock_guard<std::mutex> guard(self->lock);
    // Entries are appended in the order of delivery, and the test indexes them by reply number, so
    // replies must be sent and awaited one at a time.
    self->resolved.push_back({name, linkName, protocol, options});
  }
};

class ServiceManagerTest : public ::testing::Test {
 protected:
  // Resetting the fake first makes CallsOf, LastRequest and OpenRequests report only what this
  // test and its fresh manager do.
  void SetUp() override {
    fakednssd::Reset();
    manager_.reset(Quorvane::QVNewServiceManager());
  }

  // EXPECT rather than ASSERT, because gtest's ASSERT cannot be used in a function that returns a
  // value; a refused browse returns a null reference and the test goes on.
  void* Browse(const char* type, const char* domain = nullptr) {
    void* reference = nullptr;
    EXPECT_EQ(manager_->browseForLinkServices(nullptr, &Recorder::OnEvent, type, domain, &recorder_, &reference), 0);
    return reference;
  }
  // The service type is always "qvtest", so the platform is asked for "_qvtest._tcp", as the
  // registration tests check.
  void* Register(const char* name, uint16_t port, const char* interfaceText, const char* linkName,
                 const char* protocol, int options, const char* domain = nullptr) {
    void* reference = nullptr;
    EXPECT_EQ(manager_->registerLinkService(nullptr, "qvtest", name, port, interfaceText, linkName, protocol,
                                            options, &Recorder::OnEvent, domain, &recorder_, &reference),
              0);
    return reference;
  }

  // Declared before manager_, so it is destroyed after it: the manager's thread is joined while
  // the recorder that its callbacks write to still exists.
  Recorder recorder_;
  std::unique_ptr<QVServiceManager> manager_;
};

// The thread starts lazily and is shared. There is none before the first request and one after it,
// and the second browse and the registration reuse it. WaitUntil is needed because the thread
// appears asynchronously.
TEST_F(ServiceManagerTest, ThreadStartsWithTheFirstRequestAndIsJoinedWithTheManager) {
  EXPECT_EQ(qvtest::ThreadsNamed(kThreadName), 0);
  Browse("first");
  EXPECT_TRUE(qvtest::WaitUntil([] { return qvtest::ThreadsNamed(kThreadName) == 1; }));
  Browse("second");
  Register("svc", 4000, nullptr, nullptr, nullptr, 0);
  EXPECT_EQ(qvtest::ThreadsNamed(kThreadName), 1);
  // Two browses and one registration, none of them stopped.
  EXPECT_EQ(fakednssd::OpenRequests(), 3);
  manager_.reset();
  EXPECT_TRUE(qvtest::NoThreadNamed(kThreadName));
  // Requests left open end with the manager: nothing stays advertised.
  EXPECT_EQ(fakednssd::OpenRequests(), 0);
}

// 8 callers × 20 browses = 160 requests, whose first calls race to start the thread; only one
// thread may result.
TEST_F(ServiceManagerTest, FirstRequestsOnManyThreadsStartOneThread) {
  std::vector<std::thread> callers;
  // Guards references, which all 8 callers append to.
  std::mutex lock;
  std::vector<void*> references;
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        void* reference = Browse("busy");
        std::lock_guard<std::mutex> guard(lock);
        references.push_back(reference);
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_TRUE(qvtest::WaitUntil([] { return qvtest::ThreadsNamed(kThreadName) == 1; }));
  // Stopping all 160 references must close 160 platform requests, so each Browse got a reference
  // that the manager recognises.
  for (void* reference : references) manager_->stopBrowsingForLinkServices(nullptr, reference);
  EXPECT_EQ(fakednssd::OpenRequests(), 0);
}

TEST_F(ServiceManagerTest, StopIsSeenWhenReadTogetherWithOtherMessages) {
  // The thread may read "reloadref" and "stop" as one text; it must still end.
  for (int i = 0; i < 200; ++i) {
    // 200 create, browse and destroy cycles. Each destroy follows the first request closely, so
    // the stop message often lands in the same read as the request's reload message, and a thread
    // that missed it would still be running at the end.
    manager_.reset(Quorvane::QVNewServiceManager());
    Browse("quick");
    manager_.reset();
  }
  EXPECT_TRUE(qvtest::NoThreadNamed(kThreadName));
}

// An allocator that fails every block asked for off the test's own thread
// while armed: memory running out on the manager's thread.
std::atomic<bool> gStarveOthers{false};
// Counts refused blocks; a count above zero proves that the manager's thread did allocate while
// armed.
std::atomic<int> gStarved{0};
// Set inside the child before arming, so the thread that calls Browse is never starved.
std::thread::id gTestThread;

// Everything not refused goes to the default qvallocator, so only blocks asked for off the test
// thread, and only while armed, fail.
void* StarvingAllocator(uint64_t size) {
  if (gStarveOthers.load() && std::this_thread::get_id() != gTestThread) {
    ++gStarved;
    return nullptr;
  }
  return Quorvane::qvallocator(size);
}

// The child's lambda returns 0 only if memory was refused on the thread and a later reply was
// still delivered; the parent sees that through the wait status.
TEST_F(ServiceManagerTest, ThreadOutlivesMemoryRunningOutOnIt) {
  // In a child: an exception leaving the thread ends the whole process.
  const int status = qvtest::RunInChild([&] {
    gTestThread = std::this_thread::get_id();
    Quorvane::QVObject::SetAllocator(&StarvingAllocator);
    gStarveOthers = true;
    void* reference = Browse("starved");
    const bool starved = qvtest::WaitUntil([] { return gStarved.load() > 0; });
    // Disarmed before the reply, so that the callback for "after" can be served; its arrival shows
    // that the thread survived the failed allocations.
    gStarveOthers = false;
    fakednssd::ReplyBrowse(fakednssd::LastRequest(), 2, 0, "after");
    const bool served = qvtest::WaitUntil([&] { return recorder_.EventCount() == 1; });
    manager_->stopBrowsingForLinkServices(nullptr, reference);
    // The manager is destroyed before the default allocators return, so no block of it is freed
    // while the starving allocator is installed.
    manager_.reset();
    Quorvane::QVObject::InstallDefaultAllocators();
    return starved && served ? 0 : 1;
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
}

// The type is wrapped as "_type._tcp", for example "quote-feed" becomes "_quote-feed._tcp". A null
// domain is not passed at all (domainGiven is false), while a given domain is passed unchanged.
// Flags and interface index are always 0.
TEST_F(ServiceManagerTest, BrowseAsksForTheTypeAndPassesTheDomain) {
  struct Case {
    const char* type;
    const char* domain;
  };
  const Case cases[] = {{"qvlink", nullptr}, {"x", "local"}, {"quote-feed", "example.org."}};
  for (const Case& c : cases) {
    // Resetting inside the loop leaves one DNSServiceBrowse call per case, while the same manager
    // keeps serving.
    fakednssd::Reset();
    Browse(c.type, c.domain);
    const auto calls = fakednssd::CallsOf("DNSServiceBrowse");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].type, std::string("_") + c.type + "._tcp");
    EXPECT_EQ(calls[0].domainGiven, c.domain != nullptr);
    EXPECT_EQ(calls[0].domain, c.domain != nullptr ? c.domain : "");
    EXPECT_EQ(calls[0].flags, 0u);
    EXPECT_EQ(calls[0].interfaceIndex, 0u);
  }
}

TEST_F(ServiceManagerTest, BrowseRepliesBecomeEvents) {
  struct Case {
    uint32_t flags;
    int32_t error;
    int event;
  };
  // Add is 2, more-coming 1.
  const Case cases[] = {{2, 0, 1}, {0, 0, 2}, {3, 0, 17}, {1, 0, 18}, {2, -65537, 3}};
  // Per the cases, the add flag (2) alone gives event 1 and no flags give 2. The more-coming flag
  // (1) lifts either by 16, to 17 or 18. Any error gives 3, whatever the flags. The name and the
  // reference pass through unchanged.
  void* reference = Browse("qvlink");
  const int request = fakednssd::LastRequest();
  for (size_t i = 0; i < std::size(cases); ++i) {
    fakednssd::ReplyBrowse(request, cases[i].flags, cases[i].error, "service " + std::to_string(i));
    // ASSERT stops the loop at the first lost reply; otherwise events[i] would index past the end.
    ASSERT_TRUE(qvtest::WaitUntil([&] { return recorder_.EventCount() == i + 1; }));
    std::lock_guard<std::mutex> guard(recorder_.lock);
    EXPECT_EQ(recorder_.events[i].event, cases[i].event) << i;
    EXPECT_EQ(recorder_.events[i].name, "service " + std::to_string(i));
    EXPECT_EQ(recorder_.events[i].reference, reference);
  }
}

TEST_F(ServiceManagerTest, ResolveRepliesNameTheLink) {
  struct Case {
    const char* host;
    uint16_t port;
    TXTPairs txt;
    const char* linkName;
    const char* protocol;
    int options;
  };
  const Case cases[] = {
      {"peer.local.", 4000, {}, "4000@peer.local", "", 0},
      {"peer", 4001, {}, "4001@peer", "", 0},
      {nullptr, 4002, {}, "4002", "", 0},
      {"peer.local.", 4003, {{"interface", "192.0.2.7"}}, "4003@192.0.2.7", "", 0},
      {"peer.local.", 4004, {{"linkname", "5000@elsewhere"}, {"protocol", "TCPIP"}, {"options", "260"}},
       "5000@elsewhere", "TCPIP", 260},
      {"peer.local.", 4005, {{"linkname", ""}, {"options", "1048832"}}, "4005@peer.local", "", 1048832},
      // An options number no int holds is no options number: clamped, it
      // would set every option bit.
      {"peer.local.", 4006, {{"options", "99999999999999"}}, "4006@peer.local", "", 0},
      {"peer.local.", 4007, {{"options", "2147483648"}}, "4007@peer.local", "", 0},
      {"peer.local.", 4008, {{"options", "-2147483649"}}, "4008@peer.local", "", 0},
      {"peer.local.", 4009, {{"options", " -2147483648x"}}, "4009@peer.local", "", INT_MIN},
  };
  void* reference = nullptr;
  // No domain is given, yet the platform is asked for "local".
  ASSERT_EQ(manager_->resolveLinkService(nullptr, "qvlink", "My Service", &Recorder::OnResolve, &recorder_,
                                         &reference),
            0);
  const auto calls = fakednssd::CallsOf("DNSServiceResolve");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].name, "My Service");
  EXPECT_EQ(calls[0].type, "_qvlink._tcp");
  EXPECT_EQ(calls[0].domain, "local");
  const int request = fakednssd::LastRequest();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // A reply with an error calls nothing: only the next one arrives.
    fakednssd::ReplyResolve(request, -65537, "failed", "x.", htons(1), "");
    // The port goes out in network order, as the platform delivers it; the link name must show it
    // back in host order.
    fakednssd::ReplyResolve(request, 0, "full " + std::to_string(i), c.host, htons(c.port), fakednssd::TXT(c.txt));
    ASSERT_TRUE(qvtest::WaitUntil([&] { return recorder_.ResolvedCount() == i + 1; }));
    std::lock_guard<std::mutex> guard(recorder_.lock);
    const Resolved& got = recorder_.resolved[i];
    EXPECT_EQ(got.name, "full " + std::to_string(i));
    EXPECT_EQ(got.linkName, c.linkName) << i;
    EXPECT_EQ(got.protocol, c.protocol) << i;
    EXPECT_EQ(got.options, c.options) << i;
  }
}

TEST_F(ServiceManagerTest, RegistrationAdvertisesItsTXTRecordPortAndInterface) {
  const uint32_t loopback = if_nametoindex("lo");
  ASSERT_NE(loopback, 0u);
  struct Case {
    int options;
    uint16_t port;
    const char* interfaceText;
    const char* protocol;
    const char* linkName;
    TXTPairs txt;
    uint32_t index;
  };
  const Case cases[] = {
      {1048832, 4000, nullptr, "TCPIP", nullptr, {{"options", "1048832"}, {"protocol", "TCPIP"}, {"linkname", "4000"}},
       0},
      {1048832, 4001, nullptr, nullptr, nullptr, {{"options", "1048832"}, {"protocol", "TCPIP"}, {"linkname", "4001"}},
       0},
      {260, 4002, "127.0.0.1", "TCPIP", "4002@127.0.0.1",
       {{"options", "260"}, {"interface", "127.0.0.1"}, {"protocol", "TCPIP"}, {"linkname", "4002@127.0.0.1"}},
       loopback},
      {0, 4003, "127.0.0.1", "TCP", nullptr,
       {{"options", "0"}, {"interface", "127.0.0.1"}, {"protocol", "TCP"}, {"linkname", "4003@127.0.0.1"}},
       loopback},
      {0, 4004, nullptr, "SharedMemory", "abc",
       {{"options", "0"}, {"protocol", "SharedMemory"}, {"linkname", "abc"}}, 0xFFFFFFFFu},
      // A host name that is no address of this machine advertises everywhere.
      {260, 4005, "nowhere.invalid", "TCPIP", nullptr,
       {{"options", "260"},
        {"interface", "nowhere.invalid"},
        {"protocol", "TCPIP"},
        {"linkname", "4005@nowhere.invalid"}},
       0},
  };
  for (const Case& c : cases) {
    fakednssd::Reset();
    // Each case gets a fresh call log, and the given domain must reach the platform unchanged.
    Register("My Link", c.port, c.interfaceText, c.linkName, c.protocol, c.options, "example.org.");
    const auto calls = fakednssd::CallsOf("DNSServiceRegister");
    ASSERT_EQ(calls.size(), 1u) << c.port;
    EXPECT_EQ(calls[0].name, "My Link");
    EXPECT_EQ(calls[0].type, "_qvtest._tcp");
    EXPECT_EQ(calls[0].domain, "example.org.");
    // The registration never names a host, and the port is compared in network order.
    EXPECT_FALSE(calls[0].hostGiven);
    EXPECT_EQ(calls[0].flags, 0u);
    EXPECT_EQ(calls[0].port, htons(c.port));
    EXPECT_EQ(calls[0].interfaceIndex, c.index) << c.port;
    EXPECT_EQ(fakednssd::ParseTXT(calls[0].txt), c.txt) << c.port;
  }
}

TEST_F(ServiceManagerTest, RegistrationRepliesReportTheRegisteredNameOrTheRefusal) {
  void* reference = Register("Wanted", 4000, nullptr, nullptr, nullptr, 0);
  const int request = fakednssd::LastRequest();
  // The name the platform actually registered ("Wanted (2)") is reported with event 1, not the
  // name that was asked for.
  fakednssd::ReplyRegister(request, 0, "Wanted (2)");
  // A conflict reported later is no registration.
  fakednssd::ReplyRegister(request, -65548, "Wanted");
  ASSERT_TRUE(qvtest::WaitUntil([&] { return recorder_.EventCount() == 2; }));
  std::lock_guard<std::mutex> guard(recorder_.lock);
  EXPECT_EQ(recorder_.events[0].event, 1);
  EXPECT_EQ(recorder_.events[0].name, "Wanted (2)");
  EXPECT_EQ(recorder_.events[0].reference, reference);
  // The later error reply on the same request gives event 3.
  EXPECT_EQ(recorder_.events[1].event, 3);
}

TEST_F(ServiceManagerTest, TXTItemsLongerThanTheirLengthByteAreRefused) {
  // An item is "key=value" behind one length byte.
  struct Case {
    std::string interfaceText;
    std::string linkName;
    int answer;
  };
  // An item holds at most 255 bytes. "interface=" takes 10, so 245 bytes of text fit (255) and 246
  // do not. "linkname=" takes 9, so the limit is 246. Refusals return 58.
  const Case cases[] = {
      {std::string(245, 'i'), "x", 0},
      {std::string(246, 'i'), "x", 58},
      {"", std::string(246, 'n'), 0},
      {"", std::string(247, 'n'), 58},
      {"", std::string(300, 'n'), 58},
  };
  for (const Case& c : cases) {
    fakednssd::Reset();
    void* reference = nullptr;
    // Called directly, because Register expects an answer of 0.
    const int answer = manager_->registerLinkService(nullptr, "qvtest", "svc", 4000, c.interfaceText.c_str(),
                                                     c.linkName.c_str(), "TCPIP", 0, &Recorder::OnEvent, nullptr,
                                                     &recorder_, &reference);
    EXPECT_EQ(answer, c.answer) << c.interfaceText.size() << " " << c.linkName.size();
    // A refused item is caught before the platform is asked.
    EXPECT_EQ(fakednssd::CallsOf("DNSServiceRegister").size(), c.answer == 0 ? 1u : 0u);
  }
}

// A null type or name gives 58 before any platform call and before the lazy thread is started.
TEST_F(ServiceManagerTest, NullTextsAreRefusedWithoutAskingThePlatform) {
  void* reference = nullptr;
  EXPECT_EQ(manager_->browseForLinkServices(nullptr, &Recorder::OnEvent, nullptr, nullptr, &recorder_, &reference),
            58);
  EXPECT_EQ(manager_->resolveLinkService(nullptr, nullptr, "name", &Recorder::OnResolve, &recorder_, &reference), 58);
  EXPECT_EQ(manager_->resolveLinkService(nullptr, "qvlink", nullptr, &Recorder::OnResolve, &recorder_, &reference),
            58);
  EXPECT_EQ(manager_->registerLinkService(nullptr, nullptr, "svc", 1, nullptr, nullptr, nullptr, 0,
                                          &Recorder::OnEvent, nullptr, &recorder_, &reference),
            58);
  EXPECT_EQ(manager_->registerLinkService(nullptr, "qvlink", nullptr, 1, nullptr, nullptr, nullptr, 0,
                                          &Recorder::OnEvent, nullptr, &recorder_, &reference),
            58);
  EXPECT_TRUE(fakednssd::Calls().empty());
  EXPECT_EQ(qvtest::ThreadsNamed(kThreadName), 0);
}

TEST_F(ServiceManagerTest, PlatformRefusalsThrowTheirServiceDiscoveryCode) {
  struct Case {
    int32_t platform;
    int code;
  };
  // Each platform number maps to one code from 700 to 705, the same for all three functions;
  // -65537 and -65540 both give 705.
  const Case cases[] = {{-65538, 700}, {-65542, 701}, {-65543, 702}, {-65548, 703}, {-65537, 705}, {-65540, 705}};
  const char* functions[] = {"DNSServiceBrowse", "DNSServiceResolve", "DNSServiceRegister"};
  for (const char* function : functions) {
    for (const Case& c : cases) {
      // Armed before each call, since each case's call consumes one failure.
      fakednssd::FailNext(function, c.platform);
      void* reference = nullptr;
      // Stays 0 if nothing is thrown, which then fails against the case's code.
      int thrown = 0;
      try {
        if (std::string(function) == "DNSServiceBrowse") {
          manager_->browseForLinkServices(nullptr, &Recorder::OnEvent, "t", nullptr, &recorder_, &reference);
        } else if (std::string(function) == "DNSServiceResolve") {
          manager_->resolveLinkService(nullptr, "t", "n", &Recorder::OnResolve, &recorder_, &reference);
        } else {
          manager_->registerLinkService(nullptr, "t", "n", 1, nullptr, nullptr, nullptr, 0, &Recorder::OnEvent,
                                        nullptr, &recorder_, &reference);
        }
      } catch (const QVException& e) {
        EXPECT_EQ(e.getType(), Quorvane::qvexceptiontype::systemCallFailed);
        thrown = e.getCode();
      }
      EXPECT_EQ(thrown, c.code) << function << " " << c.platform;
      // A refused request hands out no reference.
      EXPECT_EQ(reference, nullptr);
      EXPECT_TRUE(Quorvane::QVSDErrorQ(thrown));
    }
  }
  // Refused requests leave no platform request open.
  EXPECT_EQ(fakednssd::OpenRequests(), 0);
}

TEST_F(ServiceManagerTest, StopEndsTheRequestOnceAndIgnoresUnknownReferences) {
  void* browse = Browse("qvlink");
  const int browseRequest = fakednssd::LastRequest();
  void* registration = Register("svc", 4000, nullptr, nullptr, nullptr, 0);
  const int registerRequest = fakednssd::LastRequest();
  int unknown = 0;

  // A reference handed to the wrong stop, or never given out, changes nothing.
  manager_->stopRegisteringLinkService(nullptr, browse);
  manager_->stopBrowsingForLinkServices(nullptr, &unknown);
  manager_->stopResolvingLinkService(nullptr, nullptr);
  EXPECT_EQ(fakednssd::OpenRequests(), 2);

  manager_->stopBrowsingForLinkServices(nullptr, browse);
  EXPECT_TRUE(fakednssd::Deallocated(browseRequest));
  // The second stop of the same reference must not deallocate again; one DNSServiceRefDeallocate
  // in total.
  manager_->stopBrowsingForLinkServices(nullptr, browse);  // already stopped
  EXPECT_EQ(fakednssd::CallsOf("DNSServiceRefDeallocate").size(), 1u);
  EXPECT_FALSE(fakednssd::Deallocated(registerRequest));

  // The registration still answers on the thread.
  fakednssd::ReplyRegister(registerRequest, 0, "svc");
  EXPECT_TRUE(qvtest::WaitUntil([&] { return recorder_.EventCount() == 1; }));
  manager_->stopRegisteringLinkService(nullptr, registration);
  // Only its own stop ends the registration; stopping the browse left it open until here.
  EXPECT_TRUE(fakednssd::Deallocated(registerRequest));
}

TEST_F(ServiceManagerTest, AccessorsAnswerForLiveReferencesOnly) {
  void* browse = Browse("qvlink");
  void* registration = Register("Named", 4000, nullptr, nullptr, nullptr, 0);
  void* resolve = nullptr;
  ASSERT_EQ(manager_->resolveLinkService(nullptr, "other", "Named", &Recorder::OnResolve, &recorder_, &resolve), 0);

  // Browse and resolve references report their type as "_type._tcp"; null reports nothing.
  EXPECT_STREQ(manager_->serviceProtocol(browse), "_qvlink._tcp");
  EXPECT_STREQ(manager_->serviceProtocol(resolve), "_other._tcp");
  EXPECT_STREQ(manager_->serviceName(registration), "Named");
  EXPECT_EQ(manager_->serviceContext(resolve), &recorder_);
  EXPECT_EQ(manager_->registerCallbackFunction(registration), &Recorder::OnEvent);
  // registerCallbackFunction answers only for registrations.
  EXPECT_EQ(manager_->registerCallbackFunction(browse), nullptr);
  EXPECT_EQ(manager_->serviceProtocol(nullptr), nullptr);

  manager_->stopRegisteringLinkService(nullptr, registration);
  // Once stopped, the reference answers null, like one never given out.
  EXPECT_EQ(manager_->serviceName(registration), nullptr);
  EXPECT_EQ(manager_->registerCallbackFunction(registration), nullptr);
}

TEST(ServiceDiscoveryCodes, PlatformErrorsMapToServiceDiscoveryCodes) {
  // 0 maps to 705, the same code as the catch-all platform refusals.
  EXPECT_EQ(Quorvane::QVConvertToSDError(0), 705);
  EXPECT_EQ(Quorvane::QVConvertToSDError(-65548), 703);
  // QVSDErrorQ accepts the range 700 to 705: 699 and 706 fall outside it, 704 inside.
  EXPECT_FALSE(Quorvane::QVSDErrorQ(699));
  EXPECT_TRUE(Quorvane::QVSDErrorQ(704));
  EXPECT_FALSE(Quorvane::QVSDErrorQ(706));
}

}  // namespace
