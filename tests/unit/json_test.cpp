/*
 * Checks the JSON writer for unsigned integers, doubles and strings. Three small wrappers turn an
 * append call into a returned string, which the tests compare with literal texts, with
 * std::to_string or with the reference writer from json_number_reference.h. The value list built
 * by edgeDoubles serves both the comparison with that reference and the test of the buffer-writing
 * functions. Those functions take a raw buffer and return the end of the text, so their test
 * surrounds the promised room with marker bytes. Random inputs come from generators with fixed
 * seeds, which makes a failure repeatable.
 */
#include "storage/json.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "json_number_reference.h"

namespace orvane::storage {
namespace {

std::string number(double v) {
  std::string out;
  appendJsonNumber(out, v);
  return out;
}

std::string jsonUint(std::uint64_t v) {
  std::string out;
  appendJsonUint(out, v);
  return out;
}

std::string jsonString(std::string_view s) {
  std::string out;
  appendJsonString(out, s);
  return out;
}

TEST(JsonUint, WholeRange) {
  struct Case {
    std::uint64_t v;
    const char* text;
  };
  constexpr Case kCases[] = {
      {0, "0"},
      {7, "7"},
      {104857600000, "104857600000"},
      {std::uint64_t{1} << 63, "9223372036854775808"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
  };
  for (const Case& c : kCases) {
    // Starting with text already in the string shows that the digits are appended and nothing is
    // overwritten: 0 gives "x0".
    std::string out = "x";
    appendJsonUint(out, c.v);
    EXPECT_EQ(out, std::string("x") + c.text);
  }
}

TEST(JsonUint, EveryDigitCount) {
  // Each power of ten and its neighbours change the digit count.
  std::uint64_t p = 1;
  // The last power used is 10^19, the largest that fits in 64 bits. The multiplication after the
  // last round wraps, which is defined for unsigned values, and its result is not used.
  for (int k = 0; k < 20; ++k, p *= 10) {
    for (const std::uint64_t v : {p - 1, p, p + 1}) {
      EXPECT_EQ(jsonUint(v), std::to_string(v));
    }
  }
  // Powers of two and the values just below them add numbers that have no decimal pattern. Bit 0
  // gives 1 and 0.
  for (int bit = 0; bit < 64; ++bit) {
    const std::uint64_t v = std::uint64_t{1} << bit;
    EXPECT_EQ(jsonUint(v), std::to_string(v));
    EXPECT_EQ(jsonUint(v - 1), std::to_string(v - 1));
  }
}

// Digits are written eight at a time from the right: every group of eight
// below 10^8 (a million of them, spread over the range, every value below
// 10^4 among them), alone and as the low and the middle group of longer
// numbers with leading zeros to keep.
TEST(JsonUint, EveryEightDigitGroup) {
  for (std::uint64_t i = 0; i < 1000000; ++i) {
    // From 10000 on, the factor spreads the groups over the range: i = 10000 gives 999910000 %
    // 100000000 = 99910000. The factor shares no divisor with 10^8, so the multiplication gives no
    // group twice, and the largest product is far below 64 bits.
    const std::uint64_t group = i < 10000 ? i : (i * 99991) % 100000000;
    // Group 42 gives "42", "100000042" and "70000004200000001". The first must not be padded,
    // while in the others the zeros in front of 42 must be kept.
    for (const std::uint64_t v : {group, 100000000 + group, 7 * 10000000000000000 + group * 100000000 + 1}) {
      const std::string text = jsonUint(v);
      if (text != std::to_string(v)) {
        ADD_FAILURE() << text << " for " << v;
        // One failure is enough; going on could report up to three million of them.
        return;
      }
    }
  }
}

struct NumberCase {
  double value;
  const char* text;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// NumberCase. Without it a failing case would be listed as raw bytes.
void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.text; }

// Both instantiations below run through the single TEST_P body, so a new case needs only a row.
class JsonNumber : public ::testing::TestWithParam<NumberCase> {};

TEST_P(JsonNumber, WritesShortestEcmaScriptForm) { EXPECT_EQ(number(GetParam().value), GetParam().text); }

// The rows fix where the layout changes: 1e-6 is still plain but 1e-7 has an exponent, and 1e20 is
// written out but 1e21 is not. A positive exponent carries its plus sign.
INSTANTIATE_TEST_SUITE_P(DocumentedExamples, JsonNumber,
                         ::testing::Values(NumberCase{0.0, "0"}, NumberCase{75.0, "75"},
                                           NumberCase{97.65625, "97.65625"},
                                           NumberCase{100.0 / 3.0, "33.333333333333336"}, NumberCase{0.5, "0.5"},
                                           NumberCase{1e-6, "0.000001"}, NumberCase{1.5e-7, "1.5e-7"},
                                           NumberCase{1e-7, "1e-7"}, NumberCase{1e20, "100000000000000000000"},
                                           NumberCase{1e21, "1e+21"}));

// 0.1 + 0.2 is not the double nearest to 0.3, so it needs all 17 digits to be told apart.
// 9007199254740993 is 2^53 + 1, which no double holds; the literal itself rounds to the even
// neighbour, hence the expected text ending in 2.
INSTANTIATE_TEST_SUITE_P(ShortestDigitsAndLayout, JsonNumber,
                         ::testing::Values(
                             // Digits: the shortest form, never cut and never padded.
                             NumberCase{0.1, "0.1"}, NumberCase{0.1 + 0.2, "0.30000000000000004"},
                             NumberCase{61.419753906249994, "61.419753906249994"},
                             NumberCase{37.16708010183159, "37.16708010183159"},
                             NumberCase{585.297061920166, "585.297061920166"}, NumberCase{17179869184.0, "17179869184"},
                             NumberCase{100.0, "100"},
                             // Extremes of the double range.
                             NumberCase{5e-324, "5e-324"},
                             NumberCase{std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
                             NumberCase{1.7976931348623157e308, "1.7976931348623157e+308"},
                             // Whole numbers below 1e21 are filled with zeros, not exponents.
                             NumberCase{123456789012345680000.0, "123456789012345680000"},
                             NumberCase{9007199254740993.0, "9007199254740992"}, NumberCase{1e21 * 1.5, "1.5e+21"},
                             // Around the lower plain-notation boundary.
                             NumberCase{1.5e-6, "0.0000015"}, NumberCase{1.2345678e-6, "0.0000012345678"},
                             NumberCase{std::nextafter(1e-6, 0.0), "9.999999999999997e-7"},
                             NumberCase{std::nextafter(1e-6, 1.0), "0.0000010000000000000002"},
                             NumberCase{1e-5, "0.00001"}, NumberCase{1.25e-3, "0.00125"},
                             // Around the upper boundary.
                             NumberCase{std::nextafter(1e21, 0.0), "999999999999999900000"},
                             NumberCase{std::nextafter(1e21, 2e21), "1.0000000000000001e+21"}));

TEST(JsonNumberDefensive, NegativeZeroAndNonFinite) {
  // JSON has no notation for NaN or the infinities, so they come out as 0 and the document still
  // parses. Negative zero loses its sign, as it does in ECMAScript.
  EXPECT_EQ(number(-0.0), "0");
  EXPECT_EQ(number(std::numeric_limits<double>::quiet_NaN()), "0");
  EXPECT_EQ(number(std::numeric_limits<double>::infinity()), "0");
  EXPECT_EQ(number(-std::numeric_limits<double>::infinity()), "0");
}

TEST(JsonNumberDefensive, AppendsAfterExistingText) {
  std::string out = "[";
  // No separator is put between two numbers: "2.5" and "1e-7" run together. Commas are the
  // caller's task.
  appendJsonNumber(out, 2.5);
  appendJsonNumber(out, 1e-7);
  EXPECT_EQ(out, "[2.51e-7");
}

// Doubles where the digits or the layout change: every power of ten and its
// neighbours, whole numbers around 2^53, the ends of the range, and the
// kinds of value a report holds (byte counts in GB, percentages).
std::vector<double> edgeDoubles() {
  std::vector<double> values;
  // The exponents overshoot the range at both ends on purpose. 10^-325 underflows to 0 and 10^309
  // becomes infinity, so the list also holds both zeros, both infinities and, through nextafter,
  // the smallest subnormal and the largest finite value.
  for (int e = -325; e <= 309; ++e) {
    const double p = std::pow(10.0, e);
    for (double v : {p, std::nextafter(p, 0.0), std::nextafter(p, HUGE_VAL), 1.5 * p, 7 * p}) {
      values.push_back(v);
      values.push_back(-v);
    }
  }
  // nextafter steps by 1 below 2^53 and by 2 above it. Adding 1 instead would never end, since
  // 2^53 + 1 rounds back to 2^53.
  for (double v = 9007199254740992.0 - 4; v <= 9007199254740992.0 + 8; v = std::nextafter(v, HUGE_VAL)) {
    values.push_back(v);
  }
  // The neighbour below min() is the largest subnormal, and the one below denorm_min() is zero.
  for (double v : {std::numeric_limits<double>::min(), std::numeric_limits<double>::denorm_min(),
                   std::numeric_limits<double>::max(), std::numeric_limits<double>::epsilon()}) {
    values.push_back(v);
    values.push_back(std::nextafter(v, 0.0));
  }
  std::mt19937_64 rng(13);
  for (int i = 0; i < 100000; ++i) {
    // Shifting by a random count spreads the totals over all magnitudes; unshifted, nearly every
    // one would be close to 64 bits long. The left operand of a shift is evaluated first since
    // C++17, so the two draws have a fixed order.
    const std::uint64_t total = rng() >> (rng() % 64);
    // A total of 0 must not reach the modulo. Otherwise used stays below total, which keeps the
    // percentage below from going past 100.
    const std::uint64_t used = total == 0 ? 0 : rng() % total;
    // 1073741824 is 2^30, so this division only changes the exponent and adds no rounding of its
    // own.
    values.push_back(static_cast<double>(total) / 1073741824.0);
    values.push_back(static_cast<double>(used) / 1073741824.0);
    if (total != 0) values.push_back(static_cast<double>(used) / static_cast<double>(total) * 100.0);
  }
  return values;
}

// Gathers the text just as number() does, so that a difference between the two can only come from
// the writers.
std::string referenceNumber(double v) {
  std::string out;
  reference::appendJsonNumber(out, v);
  return out;
}

// The writer gives byte for byte the text of the std::to_chars one it
// replaced.
TEST(JsonNumberReference, SameTextOnEdgesAndReportValues) {
  int mismatches = 0;
  for (const double v : edgeDoubles()) {
    const std::string text = number(v);
    // The counter moves only on a mismatch, because && skips it otherwise. The first ten are
    // printed in detail and the check after the loop gives the full number. Hexfloat shows the
    // exact value, which does not depend on the decimal conversion under test.
    if (text != referenceNumber(v) && ++mismatches <= 10) {
      ADD_FAILURE() << std::hexfloat << v << ": " << text << " instead of " << referenceNumber(v);
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(JsonNumberReference, SameTextOnRandomBitPatterns) {
  std::mt19937_64 rng(2026);
  int mismatches = 0;
  for (int i = 0; i < 300000; ++i) {
    // Using the bits directly makes every exponent equally likely, so very large, very small and
    // negative values are all common. About one pattern in 2048 has the exponent of NaN and
    // infinity, so those are compared too.
    const double v = std::bit_cast<double>(rng());
    const std::string text = number(v);
    if (text != referenceNumber(v) && ++mismatches <= 10) {
      ADD_FAILURE() << std::hexfloat << v << ": " << text << " instead of " << referenceNumber(v);
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// The write* functions stay inside the room they ask for.
TEST(JsonWriteRoom, NothingWrittenPastTheRoom) {
  constexpr std::size_t kGuard = 64;
  char buf[kJsonNumberRoom + kGuard];
  // Checking starts at the promised room, not at the returned end. A writer may therefore use
  // spare bytes behind its text as long as it stays inside the room.
  const auto guardIntact = [&](std::size_t room) {
    for (std::size_t i = room; i < sizeof buf; ++i) {
      if (buf[i] != '#') return false;
    }
    return true;
  };
  for (const double v : edgeDoubles()) {
    std::memset(buf, '#', sizeof buf);
    const char* end = writeJsonNumber(buf, v);
    ASSERT_TRUE(guardIntact(kJsonNumberRoom)) << number(v);
    // The length comes from the returned pointer alone; no terminating zero is expected.
    EXPECT_EQ(std::string_view(buf, static_cast<std::size_t>(end - buf)), number(v));
  }
  // The shortest and the longest text, 1 and 20 digits. The same buffer is reused, but the marker
  // bytes are now checked from the smaller integer room onwards.
  for (const std::uint64_t v : {std::uint64_t{0}, std::numeric_limits<std::uint64_t>::max()}) {
    std::memset(buf, '#', sizeof buf);
    const char* end = writeJsonUint(buf, v);
    ASSERT_TRUE(guardIntact(kJsonUintRoom));
    EXPECT_EQ(std::string_view(buf, static_cast<std::size_t>(end - buf)), std::to_string(v));
  }
  // Strings that take the most room per byte.
  for (const std::string_view s : {"<<<<<", "\xFF\xFF\xFF", "\xE2\x80\xA8", "\x01"}) {
    // Each "<", each stray \xFF and the byte \x01 grow to a six-character escape, so "<<<<<" needs
    // 30 characters and the two quotation marks. The room depends on the text, hence a buffer
    // sized for each string.
    std::vector<char> room(jsonStringRoom(s) + kGuard, '#');
    const char* end = writeJsonString(room.data(), s);
    // The room is an upper bound, so a shorter text is fine.
    EXPECT_LE(static_cast<std::size_t>(end - room.data()), jsonStringRoom(s));
    for (std::size_t i = jsonStringRoom(s); i < room.size(); ++i) ASSERT_EQ(room[i], '#');
  }
}

struct StringCase {
  std::string_view in;
  std::string_view out;  // without the quotation marks
};

// Prints the input, with unprintable bytes escaped by googletest, because the input is what tells
// the cases apart.
void PrintTo(const StringCase& c, std::ostream* os) { *os << ::testing::PrintToString(std::string(c.in)); }

class JsonString : public ::testing::TestWithParam<StringCase> {};

TEST_P(JsonString, EscapesByTheTable) {
  EXPECT_EQ(jsonString(GetParam().in), "\"" + std::string(GetParam().out) + "\"");
}

using namespace std::string_view_literals;

// The sv suffix keeps the length of the literal, so "\x00"sv is one byte; a view made from a plain
// pointer would end at the zero and be empty. Control bytes without a short escape get four
// lowercase hex digits. "<", ">" and "&" are escaped although JSON does not ask for it, while "/"
// and \x7f are copied.
INSTANTIATE_TEST_SUITE_P(Ascii, JsonString,
                         ::testing::Values(StringCase{""sv, ""sv}, StringCase{"/var/lib"sv, "/var/lib"sv},
                                           StringCase{"a\"b"sv, "a\\\"b"sv}, StringCase{"C:\\x"sv, "C:\\\\x"sv},
                                           StringCase{"\b\f\n\r\t"sv, "\\b\\f\\n\\r\\t"sv},
                                           StringCase{"\x00"sv, "\\u0000"sv},
                                           StringCase{"\x01\x0b\x1b\x1f"sv, "\\u0001\\u000b\\u001b\\u001f"sv},
                                           StringCase{"<a>&"sv, "\\u003ca\\u003e\\u0026"sv},
                                           StringCase{" !#$%'()*+,-./09:;=?@AZ[]^_`az{|}~\x7f"sv,
                                                      " !#$%'()*+,-./09:;=?@AZ[]^_`az{|}~\x7f"sv}));

// The rows sit at the first and last code points of the sequence lengths. U+2028 and U+2029 are
// escaped although well formed. Their neighbours U+2027 and U+202A share the first two bytes E2
// 80, so the decision has to rest on the third byte.
INSTANTIATE_TEST_SUITE_P(
    WellFormedUtf8, JsonString,
    ::testing::Values(StringCase{"\xC2\x80\xDF\xBF"sv, "\xC2\x80\xDF\xBF"sv},  // U+0080, U+07FF
                      StringCase{"/m\xC3\xA4nt"sv, "/m\xC3\xA4nt"sv},
                      StringCase{"\xE0\xA0\x80"sv, "\xE0\xA0\x80"sv},                          // U+0800
                      StringCase{"\xED\x9F\xBF\xEE\x80\x80"sv, "\xED\x9F\xBF\xEE\x80\x80"sv},  // around surrogates
                      StringCase{"\xEF\xBF\xBD"sv, "\xEF\xBF\xBD"sv},                          // U+FFFD itself
                      StringCase{"\xF0\x90\x80\x80"sv, "\xF0\x90\x80\x80"sv},                  // U+10000
                      StringCase{"\xF4\x8F\xBF\xBF"sv, "\xF4\x8F\xBF\xBF"sv},                  // U+10FFFF
                      StringCase{"\xE2\x80\xA8"sv, "\\u2028"sv}, StringCase{"\xE2\x80\xA9"sv, "\\u2029"sv},
                      StringCase{"\xE2\x80\xA7\xE2\x80\xAA"sv, "\xE2\x80\xA7\xE2\x80\xAA"sv},  // neighbours copied
                      StringCase{"a\xE2\x80\xA8\xE2\x80\xA9z"sv, "a\\u2028\\u2029z"sv}));

INSTANTIATE_TEST_SUITE_P(IllFormedUtf8, JsonString,
                         ::testing::Values(
                             // Each byte that does not begin a well-formed sequence gives one
                             // replacement; the following byte is examined afresh.
                             StringCase{"\xE2\x80\x41"sv, "\\ufffd\\ufffdA"sv}, StringCase{"\x80"sv, "\\ufffd"sv},
                             StringCase{"\xBF\xBF"sv, "\\ufffd\\ufffd"sv},
                             StringCase{"\xC0\x80"sv, "\\ufffd\\ufffd"sv},                        // overlong NUL
                             StringCase{"\xC1\xBF"sv, "\\ufffd\\ufffd"sv},                        // overlong
                             StringCase{"\xE0\x9F\xBF"sv, "\\ufffd\\ufffd\\ufffd"sv},             // overlong 3-byte
                             StringCase{"\xF0\x8F\xBF\xBF"sv, "\\ufffd\\ufffd\\ufffd\\ufffd"sv},  // overlong 4-byte
                             StringCase{"\xED\xA0\x80"sv, "\\ufffd\\ufffd\\ufffd"sv},             // surrogate D800
                             StringCase{"\xED\xBF\xBF"sv, "\\ufffd\\ufffd\\ufffd"sv},             // surrogate DFFF
                             StringCase{"\xF4\x90\x80\x80"sv, "\\ufffd\\ufffd\\ufffd\\ufffd"sv},  // above 10FFFF
                             StringCase{"\xF5\x80\x80\x80"sv, "\\ufffd\\ufffd\\ufffd\\ufffd"sv},
                             StringCase{"\xFE\xFF"sv, "\\ufffd\\ufffd"sv},
                             // Cut short by the end of the text.
                             StringCase{"a\xC3"sv, "a\\ufffd"sv}, StringCase{"a\xE2\x80"sv, "a\\ufffd\\ufffd"sv},
                             StringCase{"a\xF0\x9F\x98"sv, "a\\ufffd\\ufffd\\ufffd"sv},
                             // A broken sequence does not swallow a valid one that follows.
                             StringCase{"\xE2\xC3\xA4"sv, "\\ufffd\xC3\xA4"sv},
                             StringCase{"\xF0\x9F\x98\xE2\x80\xA8"sv, "\\ufffd\\ufffd\\ufffd\\u2028"sv},
                             StringCase{"\xC3<"sv, "\\ufffd\\u003c"sv}));

TEST(JsonStringAppend, SequenceCutByTheEndOfTheViewIsIllFormed) {
  // The bytes after the view would complete the sequence; they must not be
  // looked at.
  const std::string backing = "a\xE2\x82\xAC\xF0\x9F\x98\x80";
  // Bytes 0 to 2 are "a", E2 and 82. AC, which would complete the sequence, is at index 3, just
  // outside the view.
  EXPECT_EQ(jsonString(std::string_view(backing).substr(0, 3)), "\"a\\ufffd\\ufffd\"");
  // Bytes 4 to 6 are F0 9F 98; the missing 80 is at index 7.
  EXPECT_EQ(jsonString(std::string_view(backing).substr(4, 3)), "\"\\ufffd\\ufffd\\ufffd\"");
  EXPECT_EQ(jsonString(backing), "\"" + backing + "\"");
}

TEST(JsonStringAppend, KeepsExistingTextAndCoversEveryControlByte) {
  std::string in;
  for (int b = 0; b < 0x20; ++b) in.push_back(static_cast<char>(b));
  std::string out = "k:";
  appendJsonString(out, in);
  EXPECT_EQ(out,
            "k:\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r"
            "\\u000e\\u000f\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019"
            "\\u001a\\u001b\\u001c\\u001d\\u001e\\u001f\"");
}

}  // namespace
}  // namespace orvane::storage
