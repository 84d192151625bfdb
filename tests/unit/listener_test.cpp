/*
 * Checks with two tables how a listen address is cut into host and port and how the port text
 * becomes a number. The split looks only at colons and brackets, so it lets ":-1" through, and the
 * range check belongs to parsePort.
 */
#include "net/listener.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace orvane {
namespace {

TEST(SplitHostPort, HostAndPortOrTheReason) {
  struct Case {
    std::string_view address;
    std::string_view reason;  // empty when it splits
    std::string_view host;
    std::string_view port;
  };
  // Colons inside brackets belong to the host, so "[::1]" lacks a port, while "::1:9000" without
  // brackets has too many colons. The brackets are dropped from the resulting host.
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
    // Starting from "unset" makes a host that was never assigned differ from one that was set to
    // empty, as ":6060" requires.
    std::string_view host = "unset";
    std::string_view port = "unset";
    EXPECT_EQ(net::splitHostPort(c.address, host, port), c.reason) << "address \"" << c.address << "\"";
    if (c.reason.empty()) {
      EXPECT_EQ(host, c.host) << "address \"" << c.address << "\"";
      EXPECT_EQ(port, c.port) << "address \"" << c.address << "\"";
    }
  }
}

TEST(ParsePort, DecimalOrServiceName) {
  // Two negative results keep apart a number outside 0 to 65535 and a name that cannot be
  // resolved.
  constexpr int kInvalid = -1;
  constexpr int kUnknown = -2;
  struct Case {
    std::string_view text;
    int port;
  };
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
