#include "http/head_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/refusal.h"
#include "request_table.h"

namespace orvane::http {
namespace {

using namespace std::string_literals;

// Parses a complete head and fails the test when it does not parse.
ParsedHead parsed(std::string_view raw) {
  ParsedHead head;
  EXPECT_EQ(parseHead(raw, head), ParseStatus::Complete) << raw;
  return head;
}

Refusal refusalOf(std::string_view raw) {
  ParsedHead head;
  if (parseHead(raw, head) != ParseStatus::Refused) return Refusal::None;
  return head.refusal;
}

// ---------------------------------------------------------------------------
// Where a head ends

TEST(FindHeadEnd, EndsAtTheFirstEmptyLineWhateverTheLineEndings) {
  struct Case {
    std::string buf;
    std::size_t end;
  };
  const Case kCases[] = {
      {"GET / HTTP/1.1\r\n\r\n", 18},
      {"GET / HTTP/1.1\n\n", 16},
      {"GET / HTTP/1.1\n\r\n", 17},
      {"GET / HTTP/1.1\r\n\n", 17},
      {"GET / HTTP/1.1\r\nA: b\r\n\r\nGET /next", 24},
      {"GET / HTTP/1.1\r\nA: b\r\n\r\n\r\n", 24},
      {"GET / HTTP/1.1\r\n", std::string::npos},
      {"GET / HTTP/1.1\r\nA: b\r\n\r", std::string::npos},
      // A carriage return alone is not a line end.
      {"GET / HTTP/1.1\r\r\n", std::string::npos},
      {"GET / HTTP/1.1\r\nA: b\r\r\n", std::string::npos},
      {"", std::string::npos},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(findHeadEnd(c.buf), c.end) << testing::PrintToString(c.buf);
  }
}

TEST(FindHeadEnd, ResumingASearchFindsTheSameEnd) {
  const std::string head = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  for (std::size_t from = 0; from + 3 <= head.size(); ++from) {
    EXPECT_EQ(findHeadEnd(head, from), head.size()) << from;
  }
}

// A head that arrives in pieces is searched from where the last search
// stopped; an empty line split across two pieces is still found, and the
// end is the one a search of the whole head finds, not a later one.
TEST(ScanHead, ResumedSearchFindsTheEndAsTheHeadGrows) {
  for (const std::string& head : {"GET / HTTP/1.1\r\nHost: a\r\n\r\n"s, "GET / HTTP/1.1\nHost: a\n\n"s,
                                  "GET / HTTP/1.1\r\nHost: a\n\r\n"s, "GET / HTTP/1.1\r\nHost: a\r\n\n"s}) {
    const std::string stream = head + "GET /next HTTP/1.1\r\nHost: a\r\n\r\n";
    for (const std::size_t step : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5}}) {
      std::size_t scanned = 0;
      HeadExtent extent;
      std::size_t n = 0;
      do {
        n = std::min(n + step, stream.size());
        extent = scanHead(std::string_view(stream).substr(0, n), scanned);
        if (extent.status == HeadExtent::Status::Incomplete) EXPECT_EQ(scanned, n);
      } while (extent.status == HeadExtent::Status::Incomplete && n < stream.size());
      EXPECT_EQ(extent.status, HeadExtent::Status::Complete) << testing::PrintToString(head) << " step " << step;
      EXPECT_EQ(extent.end, head.size()) << testing::PrintToString(head) << " step " << step;
      EXPECT_EQ(scanned, 0u) << "a new head starts a new search";
    }
  }
}

TEST(LeadingEmptyLines, SkipsCrLfAndBareLfButNotALoneCr) {
  const std::pair<std::string, std::size_t> kCases[] = {
      {"GET", 0}, {"\r\nGET", 2}, {"\nGET", 1}, {"\r\n\n\r\nGET", 5}, {"\r\n\r", 2}, {"\rGET", 0}, {"", 0}, {"\r\n", 2},
  };
  for (const auto& [buf, n] : kCases) EXPECT_EQ(leadingEmptyLines(buf), n) << testing::PrintToString(buf);
}

// ---------------------------------------------------------------------------
// Heads that parse

TEST(ParseHead, SplitsTheRequestLine) {
  struct Case {
    std::string line;
    std::string_view method, target, path, query;
    int major, minor;
  };
  const Case kCases[] = {
      {"GET /storage HTTP/1.1", "GET", "/storage", "/storage", "", 1, 1},
      {"GET /storage?x=1&y HTTP/1.1", "GET", "/storage?x=1&y", "/storage", "x=1&y", 1, 1},
      {"GET /a?b?c HTTP/1.0", "GET", "/a?b?c", "/a", "b?c", 1, 0},
      {"POST /%73torage HTTP/1.1", "POST", "/%73torage", "/%73torage", "", 1, 1},
      {"get /health HTTP/1.9", "get", "/health", "/health", "", 1, 9},
      {"OPTIONS * HTTP/1.1", "OPTIONS", "*", "*", "", 1, 1},
      {"GET * HTTP/1.1", "GET", "*", "*", "", 1, 1},
      {"GET http://h:1/storage?q HTTP/1.1", "GET", "http://h:1/storage?q", "/storage", "q", 1, 1},
      {"GET http://h HTTP/1.1", "GET", "http://h", "", "", 1, 1},
      {"CONNECT h:443 HTTP/1.1", "CONNECT", "h:443", "", "", 1, 1},
      {"X-INVENTED! / HTTP/1.1", "X-INVENTED!", "/", "/", "", 1, 1},
  };
  for (const Case& c : kCases) {
    const std::string raw = c.line + "\r\nHost: a\r\n\r\n";
    const ParsedHead h = parsed(raw);
    EXPECT_EQ(h.request.method, c.method) << c.line;
    EXPECT_EQ(h.request.target, c.target) << c.line;
    EXPECT_EQ(h.request.path, c.path) << c.line;
    EXPECT_EQ(h.request.rawQuery, c.query) << c.line;
    EXPECT_EQ(h.request.versionMajor, c.major) << c.line;
    EXPECT_EQ(h.request.versionMinor, c.minor) << c.line;
  }
}

// Every byte value at every place of a target and of a field value long
// enough to be read a word at a time, against the rule byte by byte: a
// target holds no control byte, space or DEL; a value holds no control byte
// but the tab, and no DEL; bytes from 0x80 up may stand in both.
TEST(ParseHead, EveryByteAtEveryPlaceOfTargetAndValue) {
  const std::string target = "/abcdefghijklmnopqrs";  // 20 bytes: two words and a tail
  const std::string value = "abcdefghijklmnopqrst";
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool inTarget = b > 0x20 && b != 0x7f;
    const bool inValue = (b >= 0x20 || b == '\t') && b != 0x7f;
    for (std::size_t at = 1; at + 1 < target.size(); ++at) {
      std::string t = target;
      t[at] = c;
      if (c == '\n' || c == '\r') continue;  // ends the line: other rules
      const Refusal r = refusalOf("GET " + t + " HTTP/1.1\r\nHost: a\r\n\r\n");
      ASSERT_EQ(r == Refusal::None, inTarget) << "byte " << b << " at " << at << " of the target";
    }
    for (std::size_t at = 1; at + 1 < value.size(); ++at) {
      std::string v = value;
      v[at] = c;
      if (c == '\n' || c == '\r') continue;
      const Refusal r = refusalOf("GET / HTTP/1.1\r\nHost: a\r\nX: " + v + "\r\n\r\n");
      ASSERT_EQ(r == Refusal::None, inValue) << "byte " << b << " at " << at << " of a value";
    }
  }
}

TEST(ParseHead, KeepsHeadersInOrderWithOptionalWhiteSpaceRemoved) {
  const std::string raw =
      "GET / HTTP/1.1\r\nHost: a\r\nX-One:\t v1 \t\r\nx-two:v2\r\nEmpty:\r\nInner: a \t b\r\n"
      "Obs-Text: caf\xC3\xA9\r\nX-One: again\r\n\r\nbody";
  const ParsedHead h = parsed(raw);
  const std::vector<std::pair<std::string_view, std::string_view>> expected = {
      {"Host", "a"},      {"X-One", "v1"},     {"x-two", "v2"},
      {"Empty", ""},      {"Inner", "a \t b"}, {"Obs-Text", "caf\xC3\xA9"},
      {"X-One", "again"},
  };
  ASSERT_EQ(h.request.headers.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(h.request.headers[i].name, expected[i].first);
    EXPECT_EQ(h.request.headers[i].value, expected[i].second);
  }
  // The head ends before the body.
  EXPECT_EQ(findHeadEnd(raw), raw.size() - 4);
}

TEST(ParseHead, AcceptsBareLineFeeds) {
  const std::string raw = "GET /x HTTP/1.1\nHost: a\nConnection: close\n\nGET /y";
  const ParsedHead h = parsed(raw);
  EXPECT_EQ(h.request.target, "/x");
  EXPECT_EQ(h.request.header("Host"), "a");
  EXPECT_TRUE(h.closeAsked);
  EXPECT_EQ(findHeadEnd(raw), raw.size() - 6);
}

TEST(ParseHead, HostIsRequiredFromHttp11OnExceptForConnect) {
  EXPECT_EQ(refusalOf("GET / HTTP/1.1\r\n\r\n"), Refusal::MissingHost);
  EXPECT_EQ(refusalOf("GET / HTTP/1.5\r\nX: y\r\n\r\n"), Refusal::MissingHost);
  EXPECT_EQ(refusalOf("GET / HTTP/1.0\r\n\r\n"), Refusal::None);
  EXPECT_EQ(refusalOf("CONNECT h:443 HTTP/1.1\r\n\r\n"), Refusal::None);
  // An empty Host is a valid one.
  EXPECT_EQ(refusalOf("GET / HTTP/1.1\r\nHost:\r\n\r\n"), Refusal::None);
  EXPECT_EQ(refusalOf("GET / HTTP/1.1\r\nhOST: a\r\n\r\n"), Refusal::None);
}

TEST(ParseHead, ValidHostForms) {
  for (const char* host : {"localhost", "localhost:6060", "127.0.0.1:1", "[::1]:6060", "[fe80::1%25eth0]",
                           "xn--bcher-kva.example", "a_b~c!$&'()*+,;=", "%41"}) {
    EXPECT_EQ(refusalOf("GET / HTTP/1.1\r\nHost: "s + host + "\r\n\r\n"), Refusal::None) << host;
  }
}

TEST(ParseHead, ConnectionAndExpectTokens) {
  struct Case {
    std::string headers;
    bool close, keepAlive, expect;
  };
  const Case kCases[] = {
      {"", false, false, false},
      {"Connection: close\r\n", true, false, false},
      {"Connection: CLOSE\r\n", true, false, false},
      {"Connection: keep-alive\r\n", false, true, false},
      {"Connection: Keep-Alive\r\n", false, true, false},
      {"Connection: Upgrade, close\r\n", true, false, false},
      {"Connection: keep-alive , upgrade\r\n", false, true, false},
      {"Connection: upgrade\r\nConnection: close\r\n", true, false, false},
      {"Connection: closed\r\n", false, false, false},
      {"Expect: 100-continue\r\n", false, false, true},
      {"Expect: 100-Continue\r\n", false, false, true},
      {"Expect: 200-ok\r\n", false, false, false},
  };
  for (const Case& c : kCases) {
    const ParsedHead h = parsed("GET / HTTP/1.1\r\nHost: a\r\n" + c.headers + "\r\n");
    EXPECT_EQ(h.closeAsked, c.close) << c.headers;
    EXPECT_EQ(h.keepAliveAsked, c.keepAlive) << c.headers;
    EXPECT_EQ(h.expectContinue, c.expect) << c.headers;
  }
}

// The HTTP/2 preface is answered as an HTTP/1.1 request for "*" that closes
// the connection; it needs no Host.
TEST(ParseHead, Http2PrefaceIsAnHttp11RequestForAsteriskThatCloses) {
  const ParsedHead h = parsed("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
  EXPECT_EQ(h.request.method, "PRI");
  EXPECT_EQ(h.request.target, "*");
  EXPECT_EQ(h.request.versionMajor, 1);
  EXPECT_EQ(h.request.versionMinor, 1);
  EXPECT_TRUE(h.closeAsked);
  EXPECT_EQ(findHeadEnd("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"), 18u);
  // Only the exact preface line gets that treatment.
  EXPECT_EQ(refusalOf("PRI / HTTP/2.0\r\n\r\n"), Refusal::VersionNotSupported);
  EXPECT_EQ(refusalOf("pri * HTTP/2.0\r\n\r\n"), Refusal::VersionNotSupported);
  EXPECT_EQ(refusalOf("PRI * HTTP/2.1\r\n\r\n"), Refusal::VersionNotSupported);
}

// ---------------------------------------------------------------------------
// Body framing

TEST(ParseHead, BodyFraming) {
  using K = BodyFraming::Kind;
  struct Case {
    std::string headers;
    K kind;
    std::uint64_t length;
  };
  const Case kCases[] = {
      {"", K::None, 0},
      {"Content-Length: 0\r\n", K::None, 0},
      {"Content-Length: 5\r\n", K::Length, 5},
      {"Content-Length: 007\r\n", K::Length, 7},
      {"Content-Length:  262144 \r\n", K::Length, 262144},
      {"Content-Length: 999999999999999999\r\n", K::Length, 999999999999999999u},
      {"Content-Length: 5\r\nContent-Length: 5\r\n", K::Length, 5},
      {"Content-Length: 5, 5\r\n", K::Length, 5},
      {"Transfer-Encoding: chunked\r\n", K::Chunked, 0},
      {"Transfer-Encoding: CHUNKED\r\n", K::Chunked, 0},
      {"transfer-encoding:\tChunked \r\n", K::Chunked, 0},
  };
  for (const Case& c : kCases) {
    const ParsedHead h = parsed("POST / HTTP/1.1\r\nHost: a\r\n" + c.headers + "\r\n");
    EXPECT_EQ(h.body.kind, c.kind) << c.headers;
    EXPECT_EQ(h.body.length, c.length) << c.headers;
    EXPECT_FALSE(h.closeAsked) << c.headers;
  }
}

TEST(ParseHead, ChunkedBodyOnHttp10ClosesTheConnection) {
  const ParsedHead h = parsed("POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n");
  EXPECT_EQ(h.body.kind, BodyFraming::Kind::Chunked);
  EXPECT_TRUE(h.closeAsked);
}

// ---------------------------------------------------------------------------
// Refusals

// The request table (tests/requests) that the connection's grind and the
// black-box suites read: a head the parser refuses gets the very refusal the
// table names for it, and a head it accepts is one the table serves, or one
// whose chunked body the connection refuses afterwards (the only refusal
// that comes after the head).
TEST(ParseHead, RefusesWhatTheRequestTableRefuses) {
  const std::string follow = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::vector<support::TableCase> cases = support::tableCases();
  ASSERT_FALSE(cases.empty()) << "no requests in " << support::kRequestTable;
  for (const support::TableCase& c : cases) {
    SCOPED_TRACE(c.where);
    const std::string stream = c.request + follow;
    const std::string_view head = std::string_view(stream).substr(leadingEmptyLines(stream));
    ParsedHead h;
    const ParseStatus status = parseHead(head, h);
    ASSERT_NE(status, ParseStatus::Incomplete);
    const std::string& first = c.answers.front();
    const bool served = first == "ok" || first == "ok-http/1.0";
    if (status == ParseStatus::Refused) {
      ASSERT_FALSE(served) << "the table serves it";
      EXPECT_NE(h.refusal, Refusal::None);
      EXPECT_EQ(refusalAnswer(h.refusal), support::refusal(first)) << "the table refuses it with " << first;
    } else {
      EXPECT_TRUE(served || (first == "bad-request" && h.body.kind == BodyFraming::Kind::Chunked))
          << "accepted, but the table refuses it with " << first;
    }
  }
}

TEST(ParseHead, HeadsUpTo1MiBPlusTheMarginAreServed) {
  // The request line and header block may take 1 MiB and a margin of 4 KiB
  // beyond it.
  constexpr std::size_t kLimit = 1048576 + 4096;
  const std::string line = "GET / HTTP/1.1\r\nHost: a\r\nX: ";
  auto headOf = [&](std::size_t total) {
    std::string raw = line;
    raw.append(total - line.size() - 4, 'v');
    raw.append("\r\n\r\n");
    return raw;
  };
  // A head that ends exactly at the limit is served; one byte more is not.
  const std::string atLimit = headOf(kLimit);
  ParsedHead h;
  EXPECT_EQ(parseHead(atLimit, h), ParseStatus::Complete);
  std::size_t scanned = 0;
  EXPECT_EQ(scanHead(atLimit, scanned).end, kLimit);
  EXPECT_EQ(refusalOf(headOf(kLimit + 1)), Refusal::HeaderTooLarge);
  // Well below the limit nothing is refused.
  EXPECT_EQ(parseHead(headOf(1048576), h), ParseStatus::Complete);

  // Without an end, the refusal comes once the limit is reached, not before.
  std::string open = line;
  open.append(kLimit - 1 - line.size(), 'v');
  EXPECT_EQ(parseHead(open, h), ParseStatus::Incomplete);
  open.push_back('v');
  EXPECT_EQ(refusalOf(open), Refusal::HeaderTooLarge);
}

// A connection parses each request into the same ParsedHead: nothing of an
// earlier request may show through in a later one.
TEST(ParseHead, AReusedHeadReadsAsAFreshOne) {
  std::string earlier =
      "POST /a?q HTTP/1.0\r\nHost: h\r\nConnection: close, keep-alive\r\nExpect: 100-continue\r\n"
      "Content-Length: 5\r\n";
  for (int i = 0; i < 20; ++i) earlier += "X-" + std::to_string(i) + ": v\r\n";
  earlier += "\r\n";
  const std::string later = "GET /b HTTP/1.1\r\nHost: a\r\n\r\n";
  ParsedHead reused = parsed(earlier);
  ASSERT_EQ(parseHead(later, reused), ParseStatus::Complete);
  const ParsedHead fresh = parsed(later);
  const Request& r = reused.request;
  const Request& f = fresh.request;
  EXPECT_EQ(r.method, f.method);
  EXPECT_EQ(r.target, f.target);
  EXPECT_EQ(r.path, f.path);
  EXPECT_EQ(r.rawQuery, f.rawQuery);
  EXPECT_EQ(r.versionMajor, f.versionMajor);
  EXPECT_EQ(r.versionMinor, f.versionMinor);
  ASSERT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(r.headers[0].name, "Host");
  EXPECT_EQ(r.headers[0].value, "a");
  EXPECT_EQ(reused.body.kind, BodyFraming::Kind::None);
  EXPECT_EQ(reused.body.length, 0u);
  EXPECT_EQ(reused.refusal, Refusal::None);
  EXPECT_FALSE(reused.closeAsked);
  EXPECT_FALSE(reused.keepAliveAsked);
  EXPECT_FALSE(reused.expectContinue);
}

TEST(ParseHead, IncompleteUntilTheEmptyLine) {
  const std::string raw = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  for (std::size_t n = 0; n < raw.size(); ++n) {
    ParsedHead h;
    EXPECT_EQ(parseHead(raw.substr(0, n), h), ParseStatus::Incomplete) << n;
  }
}

}  // namespace
}  // namespace orvane::http
