#include "http/chunked.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace orvane::http {
namespace {

using namespace std::string_literals;
using Result = ChunkedDecoder::Result;

struct Outcome {
  Result result = Result::NeedMore;
  std::size_t consumed = 0;
  bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& o, std::ostream* os) {
  *os << "{"
      << (o.result == Result::Done    ? "Done"
          : o.result == Result::Error ? "Error"
                                      : "NeedMore")
      << ", " << o.consumed << "}";
}

// Feeds `data` in pieces of `step` bytes, as reads would deliver it, and
// stops at the first result that is not NeedMore.
Outcome decode(std::string_view data, std::size_t step) {
  ChunkedDecoder d;
  Outcome o;
  std::size_t pos = 0;
  while (pos < data.size()) {
    const std::string_view piece = data.substr(pos, step);
    std::size_t used = 0;
    o.result = d.feed(piece, used);
    EXPECT_LE(used, piece.size());
    pos += used;
    if (o.result != Result::NeedMore) break;
    EXPECT_EQ(used, piece.size()) << "a decoder that needs more must take everything it was given";
  }
  o.consumed = pos;
  EXPECT_EQ(d.total(), pos);
  return o;
}

// A complete body must end exactly where its framing ends, however it is
// split; what follows belongs to the next request.
TEST(ChunkedDecoder, FindsTheExactEndOfValidBodies) {
  const std::string kBodies[] = {
      "0\r\n\r\n",
      "5\r\nhello\r\n0\r\n\r\n",
      "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
      "A\r\n0123456789\r\na\r\n0123456789\r\n0\r\n\r\n",
      "000000000000003\r\nabc\r\n000\r\n\r\n",    // 15 digits: the most allowed
      "3;name=value;x\r\nabc\r\n0;last\r\n\r\n",  // extensions are skipped
      "3;q=\"a b\"\t\r\nabc\r\n0\r\n\r\n",
      "3 ;e\r\nabc\r\n0\t \t;last\r\n\r\n",  // blanks before an extension
      "3\r\n"
      "\r\n\r"
      "\r\n"
      "0\r\n\r\n",                                        // data may hold CR LF
      "1\r\n\0\r\n0\r\n\r\n"s,                            // and any byte
      "3\r\nabc\r\n0\r\nExpires: never\r\nX: y\r\n\r\n",  // trailers
      "0\r\nX:\r\n\r\n",
  };
  for (const std::string& body : kBodies) {
    const std::string stream = body + "GET / HTTP/1.1\r\n\r\n";
    for (const std::size_t step : {stream.size(), std::size_t{1}, std::size_t{2}, std::size_t{5}}) {
      EXPECT_EQ(decode(stream, step), (Outcome{Result::Done, body.size()}))
          << testing::PrintToString(body) << " step " << step;
    }
  }
}

TEST(ChunkedDecoder, WaitsForTheLastByte) {
  const std::string body = "5\r\nhello\r\n0\r\nX: y\r\n\r\n";
  for (std::size_t n = 0; n < body.size(); ++n) {
    EXPECT_EQ(decode(body.substr(0, n), body.size()), (Outcome{Result::NeedMore, n})) << n;
  }
}

// Malformed framing is an error, never a guess; the error comes at the first
// byte that cannot belong to a valid body.
TEST(ChunkedDecoder, RefusesMalformedFraming) {
  struct Case {
    std::string data;
    std::size_t errorAt;
  };
  const Case kCases[] = {
      {"\r\n", 0},               // no size
      {"x\r\n", 0},              // not hex
      {";ext\r\n0\r\n\r\n", 0},  // extension without a size
      {"-1\r\n", 0},
      {"0x5\r\n", 1},
      {"5 \r\nhello\r\n", 2},  // a blank after the size must lead to an extension
      {"5 5\r\nhello\r\n", 2},
      {"5\nhello\r\n0\r\n\r\n", 1},  // bare LF after the size
      {"5\r\rhello", 2},
      {"5\r\nhello\n0\r\n\r\n", 8},  // bare LF after the data
      {"5\r\nhelloX\r\n", 8},        // data longer than announced
      {"5\r\nhello\rX", 9},
      {"0000000000000001\r\nx\r\n", 15},  // 16 digits
      {"fffffffffffffffff\r\n", 15},
      {"3;a\x01\r\nabc\r\n", 3},  // control byte in an extension
      {"3;a\x7f\r\nabc\r\n", 3},
      {"3;a\nabc\r\n", 3},
      {"0\r\n\n", 3},  // bare LF ends the body
      {"0\r\n\r\r", 4},
      {"0\r\n X: y\r\n\r\n", 3},  // folded trailer
      {"0\r\n\tX: y\r\n\r\n", 3},
      {"0\r\n:y\r\n\r\n", 3},
      // Trailer lines are fields: a token name, then a colon.
      {"0\r\nfoo\r\n\r\n", 6},
      {"0\r\nX : y\r\n\r\n", 4},
      {"0\r\nX\x01: y\r\n\r\n", 4},
      {"0\r\n\xC3\xA9: y\r\n\r\n", 3},
      {"0\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n", 6},  // a request glued to the last chunk
      {"0\r\nX: y\n\r\n", 7},                         // bare LF in the trailer block
      {"0\r\nX: \x01\r\n\r\n", 6},
      {"0\r\nX: y\r\r", 8},
  };
  for (const Case& c : kCases) {
    for (const std::size_t step : {c.data.size(), std::size_t{1}}) {
      EXPECT_EQ(decode(c.data, step), (Outcome{Result::Error, c.errorAt}))
          << testing::PrintToString(c.data) << " step " << step;
    }
  }
}

TEST(ChunkedDecoder, LargestSizeDoesNotOverflow) {
  // 15 hex digits: a chunk of about 2^60 bytes. The decoder only counts it.
  ChunkedDecoder d;
  std::size_t used = 0;
  EXPECT_EQ(d.feed("fffffffffffffff\r\n", used), Result::NeedMore);
  EXPECT_EQ(used, 17u);
  const std::string data(100000, 'z');
  EXPECT_EQ(d.feed(data, used), Result::NeedMore);
  EXPECT_EQ(used, data.size());
  EXPECT_EQ(d.total(), 17u + data.size());
}

}  // namespace
}  // namespace orvane::http
