#include "http/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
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

// The word tests against a byte loop: every byte value at every place of a
// word, the others set to a byte that is never looked for and to one that is.
TEST(WordTests, AgreeWithAByteLoop) {
  using orvane::http::anyByteBelow;
  using orvane::http::anyByteIs;
  using orvane::http::loadWord;
  for (const char fill : {'a', '\x7f', '\xff', ' '}) {
    for (std::size_t at = 0; at < 8; ++at) {
      for (int b = 0; b < 256; ++b) {
        std::string w(8, fill);
        w[at] = static_cast<char>(b);
        for (const int n : {0x0e, 0x20, 0x21}) {
          const bool want = std::any_of(w.begin(), w.end(), [&](char c) { return static_cast<unsigned char>(c) < n; });
          ASSERT_EQ(anyByteBelow(loadWord(w.data()), static_cast<std::uint8_t>(n)), want) << b << " at " << at;
        }
        const bool del = std::find(w.begin(), w.end(), '\x7f') != w.end();
        ASSERT_EQ(anyByteIs(loadWord(w.data()), 0x7f), del) << b << " at " << at;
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
