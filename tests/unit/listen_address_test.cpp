/*
 * Checks the way from the PORT variable to a listening address and port number, one step per test.
 * getPort turns the variable into an address, splitHostPort cuts an address into host and port or
 * gives a reason, and parsePort turns the port text into a number. The steps are strict at
 * different points: a text that getPort passes on may be turned down by a later one.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "net/listener.h"
#include "scoped_env.h"
#include "service/port.h"

namespace orvane {
namespace {

TEST(GetPort, ColonInFrontOfAnIntegerOtherwiseAsItStands) {
  const testing::ScopedEnv port("PORT");
  struct Case {
    std::optional<std::string> env;
    std::string address;
  };
  // What counts is whether the text is a signed 64-bit integer, not whether it is a usable port:
  // 70000 and -1 get their colon, and parsePort below refuses them. One past either end of the
  // 64-bit range counts as text and stays without a colon. Unset and empty both give the default.
  const Case kCases[] = {
      {std::nullopt, ":6060"},
      {"", ":6060"},
      // Integers: the text is kept byte for byte.
      {"8080", ":8080"},
      {"08080", ":08080"},
      {"+8080", ":+8080"},
      {"0", ":0"},
      {"-1", ":-1"},
      {"70000", ":70000"},
      {"9223372036854775807", ":9223372036854775807"},
      {"-9223372036854775808", ":-9223372036854775808"},
      // Not integers: used unchanged.
      {"9223372036854775808", "9223372036854775808"},
      {"-9223372036854775809", "-9223372036854775809"},
      {"99999999999999999999", "99999999999999999999"},
      {":8080", ":8080"},
      {"127.0.0.1:9000", "127.0.0.1:9000"},
      {"[::1]:9000", "[::1]:9000"},
      {"localhost", "localhost"},
      {"localhost:http", "localhost:http"},
      {"8080 ", "8080 "},
      {" 8080", " 8080"},
      {"8_080", "8_080"},
      {"+", "+"},
      {"-", "-"},
      {"+-1", "+-1"},
  };
  for (const Case& c : kCases) {
    // The variable changes between calls within one process, so getPort must read it afresh each
    // time.
    port.set(c.env);
    EXPECT_EQ(service::getPort(), c.address) << "PORT=\"" << c.env.value_or("<unset>") << "\"";
  }
}

TEST(SplitHostPort, HostAndPortOrTheReason) {
  struct Case {
    std::string_view address;
    std::string_view reason;  // empty when it splits
    std::string_view host;
    std::string_view port;
  };
  const Case kCases[] = {
      {":6060", "", "", "6060"},
      {":+8080", "", "", "+8080"},
      {":-1", "", "", "-1"},
      {"127.0.0.1:9000", "", "127.0.0.1", "9000"},
      {"[::1]:9000", "", "::1", "9000"},
      {"[::]:0", "", "::", "0"},
      {"localhost:http", "", "localhost", "http"},
      {"localhost", "missing port in address", "", ""},
      {"8080 ", "missing port in address", "", ""},
      {"99999999999999999999", "missing port in address", "", ""},
      {"[::1]", "missing port in address", "", ""},
      {"::1:9000", "too many colons in address", "", ""},
      {"a:b:c", "too many colons in address", "", ""},
  };
  for (const Case& c : kCases) {
    std::string_view host = "unset";
    std::string_view port = "unset";
    EXPECT_EQ(net::splitHostPort(c.address, host, port), c.reason) << "address \"" << c.address << "\"";
    // After a failure only the reason is compared; host and port are left open.
    if (c.reason.empty()) {
      EXPECT_EQ(host, c.host) << "address \"" << c.address << "\"";
      EXPECT_EQ(port, c.port) << "address \"" << c.address << "\"";
    }
  }
}

TEST(ParsePort, DecimalOrServiceName) {
  constexpr int kInvalid = -1;
  constexpr int kUnknown = -2;
  struct Case {
    std::string_view text;
    int port;
  };
  // 65535 is the last valid port. A long run of leading zeros still gives 80, so the limit applies
  // to the value and not to the length of the text. "80 " is not a number because of the blank, so
  // it counts as an unknown name.
  const Case kCases[] = {
      {"6060", 6060},      {"0", 0},
      {"65535", 65535},    {"+8080", 8080},
      {"08080", 8080},     {"000000000000000000000080", 80},
      {"65536", kInvalid}, {"70000", kInvalid},
      {"-1", kInvalid},    {"99999999999999999999", kInvalid},
      {"http", 80},        {"no-such-service-name", kUnknown},
      {"80 ", kUnknown},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(net::parsePort(c.text), c.port) << "port \"" << c.text << "\"";
  }
}

}  // namespace
}  // namespace orvane
