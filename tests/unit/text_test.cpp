#include "http/text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using orvane::http::equalsIgnoreCase;

// The word-at-a-time comparison against the byte-at-a-time rule, for every
// pair of byte values, at a place inside the first word, inside a second
// word, and in the tail that is compared byte by byte.
TEST(EqualsIgnoreCase, AgreesWithTheByteRuleForEveryPairOfBytes) {
  const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
  for (const std::size_t size : {8u, 9u, 17u}) {
    for (const std::size_t at : {std::size_t{0}, std::size_t{7}, size - 1}) {
      std::string a(size, 'x');
      std::string b(size, 'X');
      for (int x = 0; x < 256; ++x) {
        for (int y = 0; y < 256; ++y) {
          a[at] = static_cast<char>(x);
          b[at] = static_cast<char>(y);
          const bool want = lower(static_cast<unsigned char>(x)) == lower(static_cast<unsigned char>(y));
          if (equalsIgnoreCase(a, b) != want) {
            ADD_FAILURE() << "size " << size << " at " << at << ": bytes " << x << " and " << y;
            return;
          }
        }
      }
    }
  }
}

TEST(EqualsIgnoreCase, Names) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"Access-Control-Allow-Methods", "access-control-allow-methods", true},
      {"Access-Control-Allow-Methods", "Access-Control-Allow-Headers", false},
      {"Content-Length", "CONTENT-LENGTH", true},
      {"Content-Length", "Content-Lengt", false},
      {"Host", "host", true},
      // Bytes one case bit apart that are not letters stay different.
      {"X-^", "x-~", false},
      {"[@]", "{`}", false},
      {"", "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(equalsIgnoreCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
  }
  static_assert(equalsIgnoreCase("Transfer-Encoding", "transfer-encoding"));
}

}  // namespace
