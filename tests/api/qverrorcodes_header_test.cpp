// Every link error code the public header names has a message of its own: a
// program that shows RVErrorString of a code an open answered or a link
// stored must not get only "Error" and the number. The one exception is the
// Pipes open's 19, which the message table has never had a row for.
#include <gtest/gtest.h>

#include <string>

#include "quorvane.h"
#include "tests/api/qvenvironmenttest.h"

namespace {

// Pairs a constant's spelled name with its value, so that a failing expectation can say which
// constant has no message.
struct Named {
  const char* name;
  long code;
};

// Stringizes its argument: QV_NAMED(RV_ERR_NONE) becomes {"RV_ERR_NONE", RV_ERR_NONE}, so a row's
// name and value cannot drift apart.
#define QV_NAMED(code) {#code, code}

// Only the codes listed here are checked; a code added to the public header is covered only once
// it gets a row here too.
const Named kNamed[] = {
    QV_NAMED(RV_ERR_NONE),
    QV_NAMED(RV_ERR_CONNECTION_LOST),
    QV_NAMED(RV_ERR_INCONSISTENT_DATA),
    QV_NAMED(RV_ERR_GET_OUT_OF_SEQUENCE),
    QV_NAMED(RV_ERR_BAD_TOKEN),
    QV_NAMED(RV_ERR_PUT_OUT_OF_SEQUENCE),
    QV_NAMED(RV_ERR_PUT_DATA_OVERFLOW),
    QV_NAMED(RV_ERR_NUMBER_OVERFLOW),
    QV_NAMED(RV_ERR_OUT_OF_MEMORY),
    QV_NAMED(RV_ERR_ACCEPT_FAILED),
    QV_NAMED(RV_ERR_UNCONNECTED),
    QV_NAMED(RV_ERR_PEER_CLOSED),
    QV_NAMED(RV_ERR_LAUNCH_FAILED),
    QV_NAMED(RV_ERR_END_PACKET),
    QV_NAMED(RV_ERR_UNREAD_DATA),
    QV_NAMED(RV_ERR_UNKNOWN_PACKET),
    QV_NAMED(RV_ERR_UNEXPECTED_END),
    QV_NAMED(RV_ERR_ABORTED),
    QV_NAMED(RV_ERR_UNINITIALIZED),
    QV_NAMED(RV_ERR_INSUFFICIENT_ARGUMENTS),
    QV_NAMED(RV_ERR_UNAVAILABLE_PROTOCOL),
    QV_NAMED(RV_ERR_UNAVAILABLE_MODE),
    QV_NAMED(RV_ERR_LAUNCH_UNSUPPORTED),
    QV_NAMED(RV_ERR_LAUNCH_AGAIN),
    QV_NAMED(RV_ERR_LAUNCH_MEMORY),
    QV_NAMED(RV_ERR_NO_PARENT),
    QV_NAMED(RV_ERR_NAME_IN_USE),
    QV_NAMED(RV_ERR_NOT_LISTENING),
    QV_NAMED(RV_ERR_BAD_NAME),
    QV_NAMED(RV_ERR_BAD_LOCATION),
    QV_NAMED(RV_ERR_RESOURCE_MISSING),
    QV_NAMED(RV_ERR_LAUNCH_RESOURCE_MISSING),
    QV_NAMED(RV_ERR_EXECUTABLE_NOT_FOUND),
    QV_NAMED(RV_ERR_INVALID_CHARACTERS),
    QV_NAMED(RV_ERR_CONVERT_TO_LINK),
    QV_NAMED(RV_ERR_CONVERT_FROM_LINK),
    QV_NAMED(RV_ERR_NOT_EXECUTABLE),
    QV_NAMED(RV_ERR_SYNC_OBJECT),
    QV_NAMED(RV_ERR_YIELD_TERMINATED),
    QV_NAMED(RV_ERR_UNKNOWN_SYMBOL),
    QV_NAMED(RV_ERR_UNKNOWN_STRING),
    QV_NAMED(RV_ERR_BUFFER_TOO_SMALL),
    QV_NAMED(RV_ERR_UNKNOWN_NUMERICS),
    QV_NAMED(RV_ERR_NO_SYSTEM_SERVICE),
    QV_NAMED(RV_ERR_BAD_ARGUMENT),
    QV_NAMED(RV_ERR_DISCOVERY_HOSTNAME),
    QV_NAMED(RV_ERR_DISCOVERY_DOMAIN),
    QV_NAMED(RV_ERR_DISCOVERY_SERVICE_NAME),
    QV_NAMED(RV_ERR_DISCOVERY_STATE),
    QV_NAMED(RV_ERR_DISCOVERY_FLAGS),
    QV_NAMED(RV_ERR_DISCOVERY_COLLISION),
    QV_NAMED(RV_ERR_DISCOVERY_NOT_CONNECTED),
    QV_NAMED(RV_ERR_UNKNOWN),
};

#undef QV_NAMED

}  // namespace

// Asks for the message of each listed code in one environment and compares it with the bare "Error
// <number>" text given to a code without a row.
TEST(ErrorCodeNames, EveryNamedCodeHasItsOwnMessage) {
  qvtest::EnvironmentHandle environment{qvtest::BeginWithoutDevices()};
  ASSERT_NE(environment, nullptr);
  for (const Named& named : kNamed) {
    const char* text = RVErrorString(environment.get(), named.code);
    // An assert, not an expect: the loop stops at the first null, because the std::string built
    // from text below must not be made from a null pointer.
    ASSERT_NE(text, nullptr) << named.name;
    // The bare fallback text for this code; a code of 12, for instance, would give "Error 12".
    const std::string bare = "Error " + std::to_string(named.code);
    // RV_ERR_LAUNCH_FAILED is the one code expected to give the bare text. This is an EXPECT_EQ
    // rather than a skip, so if that code ever gets a row this expectation fails and the exception
    // has to be removed.
    if (named.code == RV_ERR_LAUNCH_FAILED) {
      EXPECT_EQ(std::string(text), bare);
    } else {
      EXPECT_NE(std::string(text), bare) << named.name << " has no message";
    }
  }
}
