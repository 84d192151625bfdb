#include "http/connection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/chunked.h"
#include "http/request.h"
#include "http/response.h"
#include "parked_answer.h"
#include "request_table.h"
#include "without_dates.h"

namespace orvane::http {
namespace {

using namespace std::string_literals;
using Next = Connection::Next;
using support::kRequestTable;
using support::refusal;
using support::TableCase;
using support::tableCases;

// What the fake handler saw of one request.
struct Call {
  std::string method;
  std::string target;
  std::string host;
  bool operator==(const Call&) const = default;
};

void PrintTo(const Call& c, std::ostream* os) { *os << c.method << " " << c.target << " host=" << c.host; }

// A handler that records every call and answers by the target:
//   /n/<N>   writes N bytes of 'a', in several writes
//   /close   asks for the connection to be closed and writes "bye"
//   other    writes "<method> <target>"
// An awaiting one answers every request through Response::park, as
// a handler does that waits for blocking calls, and the connection completes
// the answer later.
class FakeHandler {
 public:
  explicit FakeHandler(bool awaiting = false)
      : handler_([this, awaiting](Response& w, const Request& r) {
          calls.push_back({std::string(r.method), std::string(r.target), std::string(r.header("Host"))});
          const auto answer = [method = std::string(r.method), target = std::string(r.target)](Response& a) {
            if (target.starts_with("/n/")) {
              std::size_t n = 0;
              std::from_chars(target.data() + 3, target.data() + target.size(), n);
              for (std::size_t done = 0; done < n; done += 700) {
                a.write(std::string(std::min<std::size_t>(700, n - done), 'a'));
              }
            } else if (target == "/close") {
              a.setHeader("Connection", "close");
              a.write("bye");
            } else {
              a.write(method + " " + target);
            }
          };
          if (awaiting) {
            orvane::support::ParkedAnswer::park(w, answer);
          } else {
            answer(w);
          }
        }) {}

  FakeHandler(const FakeHandler&) = delete;
  FakeHandler& operator=(const FakeHandler&) = delete;

  const Handler& handler() const { return handler_; }
  std::vector<Call> calls;

 private:
  Handler handler_;
};

using support::withoutDates;

struct Transcript {
  std::string out;  // dates replaced
  bool closed = false;
  Next last = Next::Read;
  std::size_t fed = 0;  // bytes handed over before the connection closed
  bool idle = false;
  std::vector<Call> calls;
};

// Feeds `stream` in pieces that end at the given cut positions, as reads
// would deliver it, until the connection asks to close. Each piece lives in
// a scratch buffer that is overwritten after the call, so a request that
// keeps views into an earlier read shows up as wrong bytes.
// With `awaiting`, every answer awaits and is completed as the server does
// it: the wait starts, then the connection resumes.
Transcript run(std::string_view stream, const std::vector<std::size_t>& cuts, bool awaiting = false) {
  FakeHandler fake(awaiting);
  Connection conn(fake.handler());
  Transcript t;
  std::string out;
  std::size_t start = 0;
  std::vector<std::size_t> ends = cuts;
  ends.push_back(stream.size());
  for (const std::size_t end : ends) {
    if (end <= start) continue;
    std::string scratch(stream.substr(start, end - start));
    t.last = conn.receive(scratch, out);
    scratch.assign(scratch.size(), '#');
    while (t.last == Next::Await) {
      conn.startWait(orvane::support::ParkedAnswer::kNoWake);
      t.last = conn.resume(out);
    }
    t.fed = end;
    start = end;
    if (t.last != Next::Read) {
      t.closed = true;
      break;
    }
  }
  t.idle = conn.idle();
  t.out = withoutDates(out);
  t.calls = fake.calls;
  return t;
}

Transcript runWhole(std::string_view stream) { return run(stream, {}); }

Transcript runInPieces(std::string_view stream, std::size_t size) {
  std::vector<std::size_t> cuts;
  for (std::size_t at = size; at < stream.size(); at += size) cuts.push_back(at);
  return run(stream, cuts);
}

// --- expected answers -------------------------------------------------------

const std::string kText = "Content-Type: text/plain; charset=utf-8\r\n";

std::string ok(std::string_view body, std::string_view version = "HTTP/1.1", std::string_view extra = "") {
  return std::string(version) + " 200 OK\r\n" + (body.empty() ? "" : kText) +
         "Date: <date>\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + std::string(extra) + "\r\n" +
         std::string(body);
}

std::string hex(std::size_t n) {
  char buf[20];
  const auto r = std::to_chars(buf, buf + sizeof buf, n, 16);
  return std::string(buf, r.ptr);
}

std::string chunked(std::size_t n, std::string_view extra = "") {
  std::string s =
      "HTTP/1.1 200 OK\r\n" + kText + "Date: <date>\r\nTransfer-Encoding: chunked\r\n" + std::string(extra) + "\r\n";
  return s + hex(n) + "\r\n" + std::string(n, 'a') + "\r\n0\r\n\r\n";
}

const std::string kClose = "Connection: close\r\n";
const std::string kBadRequest = refusal("bad-request");
const std::string k431 = refusal("header-too-large");

std::string post(std::string_view target, std::string_view body, std::string_view extra = "") {
  return "POST " + std::string(target) + " HTTP/1.1\r\nHost: h\r\n" + std::string(extra) +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

std::string get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: h\r\n" + std::string(extra) + "\r\n";
}

// Body bytes that read as requests, so a body taken for one shows as a call.
std::string requestLike(std::size_t n) {
  const std::string one = get("/in-body");
  std::string s;
  while (s.size() < n) s += one;
  s.resize(n);
  return s;
}

// A chunked body of exactly `wire` bytes, framing included (5, or 11 and more).
std::string chunkedBodyOfSize(std::size_t wire) {
  static const std::string data = requestLike(0x4000 + 16);
  std::string s;
  std::size_t left = wire - 5;  // the last chunk, "0\r\n\r\n"
  auto sizeOf = [](std::size_t n) { return hex(n).size() + 4 + n; };
  while (left > 0) {
    std::size_t n = left > sizeOf(0x4000) + 16 ? 0x4000 : 0;
    for (std::size_t digits = 1; n == 0 && digits <= 4 && left > digits + 4; ++digits) {
      if (sizeOf(left - digits - 4) == left) n = left - digits - 4;
    }
    if (n == 0) n = 1;  // no single chunk fits exactly; one more byte shifts it
    s += hex(n) + "\r\n" + data.substr(0, n) + "\r\n";
    left -= sizeOf(n);
  }
  return s + "0\r\n\r\n";
}

// The boundary cases below rest on these sizes being exact.
TEST(ChunkedBodyOfSize, IsAWholeChunkedBodyOfExactlyThatSize) {
  std::vector<std::size_t> sizes = {5};
  // Every size up to past the 3-digit chunks, then around full chunks of
  // 0x4000 data bytes and around 256 KiB.
  for (std::size_t wire = 11; wire < 4200; ++wire) sizes.push_back(wire);
  for (const std::size_t around : {std::size_t{16392}, std::size_t{32784}, std::size_t{262144}}) {
    for (std::size_t wire = around - 8; wire <= around + 8; ++wire) sizes.push_back(wire);
  }
  for (const std::size_t wire : sizes) {
    const std::string body = chunkedBodyOfSize(wire);
    ChunkedDecoder decoder;
    std::size_t used = 0;
    ASSERT_EQ(decoder.feed(body, used), ChunkedDecoder::Result::Done) << wire;
    ASSERT_EQ(used, wire);
    ASSERT_EQ(body.size(), wire);
  }
}

// ---------------------------------------------------------------------------
// One interpretation of a byte stream, however it is split into reads

struct StreamCase {
  const char* name;
  std::string stream;
  std::string out;
  bool closed;
  std::vector<std::string> targets;  // of the handler calls, in order
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

std::vector<StreamCase> streamCases() {
  const std::string smuggled = get("/smuggled");
  const std::string chunkedBody =
      "5;ext\r\nGET /\r\n" + hex(smuggled.size()) + "\r\n" + smuggled + "\r\n0\r\nTrailer: t\r\n\r\n";
  // OPTIONS * reads a body of up to 4096 bytes in full (a chunked one
  // counted with its framing) and keeps the connection; one byte more closes.
  const std::string asterisk = "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n";
  auto optionsLength = [](std::size_t n) {
    return "OPTIONS * HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n" + requestLike(n);
  };
  auto optionsChunked = [](std::size_t wire) {
    return "OPTIONS * HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedBodyOfSize(wire);
  };
  return {
      {"PipelinedKeepAlive",
       get("/a") + "\r\n" + "GET /b HTTP/1.1\nHost: h\n\n" + "\n" +
           "GET /c HTTP/1.0\r\nHost: h\r\nConnection: keep-alive\r\n\r\n" + get("/d"),
       ok("GET /a") + ok("GET /b") + ok("GET /c", "HTTP/1.0", "Connection: keep-alive\r\n") + ok("GET /d"),
       false,
       {"/a", "/b", "/c", "/d"}},
      {"BodyIsNeverARequest",
       post("/p", smuggled) + "GET /after HTTP/1.1\r\nHost: h\r\n\r\n",
       ok("POST /p") + ok("GET /after"),
       false,
       {"/p", "/after"}},
      {"ChunkedBodyEndsExactly",
       "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedBody + get("/after"),
       ok("POST /c") + ok("GET /after"),
       false,
       {"/c", "/after"}},
      {"FramingBySize",
       get("/n/2048") + get("/n/2049") + "HEAD /n/2049 HTTP/1.1\r\nHost: h\r\n\r\n" +
           "HEAD /n/0 HTTP/1.1\r\nHost: h\r\n\r\n" + "HEAD /n/7 HTTP/1.1\r\nHost: h\r\n\r\n" + get("/n/0"),
       ok(std::string(2048, 'a')) + chunked(2049) + "HTTP/1.1 200 OK\r\n" + kText +
           "Date: <date>\r\nTransfer-Encoding: chunked\r\n\r\n" + "HTTP/1.1 200 OK\r\nDate: <date>\r\n\r\n" +
           "HTTP/1.1 200 OK\r\n" + kText + "Date: <date>\r\nContent-Length: 7\r\n\r\n" + ok(""),
       false,
       {"/n/2048", "/n/2049", "/n/2049", "/n/0", "/n/7", "/n/0"}},
      {"Http10LongAnswerEndsByClosing",
       "GET /n/1 HTTP/1.0\r\nHost: h\r\nConnection: keep-alive\r\n\r\n"
       "GET /n/2049 HTTP/1.0\r\nHost: h\r\nConnection: keep-alive\r\n\r\n" +
           get("/never"),
       ok("a", "HTTP/1.0", "Connection: keep-alive\r\n") + "HTTP/1.0 200 OK\r\n" + kText + "Date: <date>\r\n\r\n" +
           std::string(2049, 'a'),
       true,
       {"/n/1", "/n/2049"}},
      {"Http10WithoutKeepAliveCloses",
       "GET /x HTTP/1.0\r\nHost: h\r\n\r\n" + get("/never"),
       ok("GET /x", "HTTP/1.0"),
       true,
       {"/x"}},
      {"ClientAsksToClose",
       get("/x", "Connection: close\r\n") + get("/never"),
       ok("GET /x", "HTTP/1.1", kClose),
       true,
       {"/x"}},
      {"HandlerAsksToClose", get("/close") + get("/never"), ok("bye", "HTTP/1.1", kClose), true, {"/close"}},
      {"RefusalAfterAnAnswer",
       get("/a") + "GET /b HTTP/1.1\r\nHost: h\r\nNoColon\r\n\r\n" + get("/never"),
       ok("GET /a") + kBadRequest,
       true,
       {"/a"}},
      {"BadChunkFramingIsRefused",
       get("/a") + "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\n0\r\n\r\n" +
           get("/never"),
       ok("GET /a") + kBadRequest,
       true,
       {"/a"}},
      {"ExpectContinueIsAnsweredAtOnce",
       "POST /p HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello" + get("/never"),
       ok("POST /p", "HTTP/1.1", kClose),
       true,
       {"/p"}},
      {"OptionsAsteriskIsTheServersOwn",
       "OPTIONS * HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n0123456789" + get("/after"),
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n" + ok("GET /after"),
       false,
       {"/after"}},
      {"OptionsAsteriskLength4095IsDiscarded",
       optionsLength(4095) + get("/after"),
       asterisk + "\r\n" + ok("GET /after"),
       false,
       {"/after"}},
      {"OptionsAsteriskLength4096IsDiscarded",
       optionsLength(4096) + get("/after"),
       asterisk + "\r\n" + ok("GET /after"),
       false,
       {"/after"}},
      {"OptionsAsteriskLength4097Closes", optionsLength(4097) + get("/never"), asterisk + kClose + "\r\n", true, {}},
      {"OptionsAsteriskChunked4095IsDiscarded",
       optionsChunked(4095) + get("/after"),
       asterisk + "\r\n" + ok("GET /after"),
       false,
       {"/after"}},
      {"OptionsAsteriskChunked4096IsDiscarded",
       optionsChunked(4096) + get("/after"),
       asterisk + "\r\n" + ok("GET /after"),
       false,
       {"/after"}},
      {"OptionsAsteriskChunked4097Closes", optionsChunked(4097) + get("/never"), asterisk + kClose + "\r\n", true, {}},
      {"Http2PrefaceIsAnsweredAndClosed",
       "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\x00\x00\x12\x04\x00\x00\x00\x00\x00"s,
       ok("PRI *", "HTTP/1.1", kClose),
       true,
       {"*"}},
  };
}

class OneInterpretation : public testing::TestWithParam<StreamCase> {};

TEST_P(OneInterpretation, WholeStreamGivesTheExpectedAnswers) {
  const StreamCase& c = GetParam();
  const Transcript t = runWhole(c.stream);
  EXPECT_EQ(t.out, c.out);
  EXPECT_EQ(t.closed, c.closed);
  std::vector<std::string> targets;
  for (const Call& call : t.calls) {
    targets.push_back(call.target);
    EXPECT_EQ(call.host, call.target == "*" ? "" : "h") << "the handler must see the request's own headers";
  }
  EXPECT_EQ(targets, c.targets);
}

TEST_P(OneInterpretation, SameAnswersHoweverTheStreamIsSplit) {
  const StreamCase& c = GetParam();
  const Transcript whole = runWhole(c.stream);
  auto same = [&](const Transcript& t, const std::string& how) {
    EXPECT_EQ(t.out, whole.out) << how;
    EXPECT_EQ(t.closed, whole.closed) << how;
    EXPECT_EQ(t.calls, whole.calls) << how;
  };
  same(runInPieces(c.stream, 1), "one byte at a time");
  for (std::size_t cut = 1; cut < c.stream.size(); ++cut) {
    same(run(c.stream, {cut}), "cut at " + std::to_string(cut));
  }
}

TEST_P(OneInterpretation, AwaitedAnswersGiveTheSameBytes) {
  // An awaited answer is completed after the read that brought its request
  // has been overwritten: whatever followed it must have been kept, and the
  // answers must come out in order, framed alike.
  const StreamCase& c = GetParam();
  const Transcript whole = runWhole(c.stream);
  auto same = [&](const Transcript& t, const std::string& how) {
    EXPECT_EQ(t.out, whole.out) << how;
    EXPECT_EQ(t.closed, whole.closed) << how;
    EXPECT_EQ(t.calls, whole.calls) << how;
    EXPECT_EQ(t.idle, whole.idle) << how;
  };
  same(run(c.stream, {}, true), "whole");
  std::vector<std::size_t> bytes;
  for (std::size_t at = 1; at < c.stream.size(); ++at) bytes.push_back(at);
  same(run(c.stream, bytes, true), "one byte at a time");
  for (std::size_t cut = 1; cut < c.stream.size(); ++cut) {
    same(run(c.stream, {cut}, true), "cut at " + std::to_string(cut));
  }
}

INSTANTIATE_TEST_SUITE_P(Connection, OneInterpretation, testing::ValuesIn(streamCases()),
                         [](const testing::TestParamInfo<StreamCase>& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------
// Refusals, byte for byte

// Every request of the table, followed by a well-formed one, gets the answers
// the table names: a refusal byte for byte, with no handler call and the
// connection closed; a served request once, then the one behind it. The same
// bytes come out however the stream is split and when answers await blocking calls.
TEST(RequestTable, EveryCaseGetsItsAnswersHoweverTheStreamIsSplit) {
  const std::string follow = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::vector<TableCase> cases = tableCases();
  ASSERT_FALSE(cases.empty()) << "no requests in " << kRequestTable;
  for (const TableCase& c : cases) {
    SCOPED_TRACE(c.where);
    const std::string stream = c.request + follow;
    const Transcript whole = runWhole(stream);
    std::string expected;
    std::size_t served = 0;
    for (const std::string& answer : c.answers) {
      if (answer == "ok" || answer == "ok-http/1.0") {
        ASSERT_LT(served, whole.calls.size()) << "a request the table has served was not";
        const Call& call = whole.calls[served++];
        EXPECT_EQ(call.target, "/health");
        expected += ok(call.method + " " + call.target, answer == "ok" ? "HTTP/1.1" : "HTTP/1.0");
      } else {
        expected += refusal(answer);
      }
    }
    const bool open = c.answers.back() == "ok";
    EXPECT_EQ(whole.out, expected);
    EXPECT_EQ(whole.calls.size(), served) << "handler calls";
    EXPECT_EQ(whole.last, open ? Next::Read : Next::CloseLinger);

    auto same = [&](const Transcript& t, const std::string& how) {
      EXPECT_EQ(t.out, whole.out) << how;
      EXPECT_EQ(t.closed, whole.closed) << how;
      EXPECT_EQ(t.calls, whole.calls) << how;
    };
    same(runInPieces(stream, 1), "one byte at a time");
    for (std::size_t cut = 1; cut < stream.size(); ++cut) same(run(stream, {cut}), "cut at " + std::to_string(cut));
    same(run(stream, {}, true), "awaited, whole");
    std::vector<std::size_t> bytes;
    for (std::size_t at = 1; at < stream.size(); ++at) bytes.push_back(at);
    same(run(stream, bytes, true), "awaited, one byte at a time");
  }
}

TEST(ConnectionRefusals, HeadBeyondTheLimitGets431OnceTheLimitIsReached) {
  std::string open = "GET / HTTP/1.1\r\nHost: h\r\nX: ";
  open.resize(kMaxHeadBytes, 'v');
  for (const std::size_t piece : {std::size_t{65536}, std::size_t{1000}, open.size()}) {
    const Transcript t = runInPieces(open, piece);
    EXPECT_EQ(t.out, k431) << piece;
    EXPECT_EQ(t.last, Next::CloseLinger) << piece;
    EXPECT_EQ(t.fed, open.size()) << "refused before the limit, piece " << piece;
  }
}

// The request line and header block, their closing empty line included,
// may take 1 MiB plus a 4 KiB margin: a head that ends on the last
// byte of the limit is served, one that ends a byte later is refused, with
// either line ending and however the bytes arrive.
TEST(ConnectionRefusals, HeadLimitHoldsToTheByte) {
  const std::string start = "GET / HTTP/1.1\r\nHost: h\r\nX: ";
  for (const std::string_view ending : {"\r\n\r\n", "\n\n"}) {
    for (const auto& [size, served] :
         {std::pair{kMaxHeadBytes - 1, true}, std::pair{kMaxHeadBytes, true}, std::pair{kMaxHeadBytes + 1, false}}) {
      std::string stream = start;
      stream.append(size - start.size() - ending.size(), 'v').append(ending);
      stream += get("/after");
      const std::string expected = served ? ok("GET /") + ok("GET /after") : k431;
      std::vector<Transcript> runs;
      for (const std::size_t piece : {stream.size(), std::size_t{65536}, std::size_t{1000}}) {
        runs.push_back(runInPieces(stream, piece));
      }
      for (const std::size_t cut : {size - 1, size, kMaxHeadBytes}) runs.push_back(run(stream, {cut}));
      for (std::size_t i = 0; i < runs.size(); ++i) {
        EXPECT_EQ(runs[i].out, expected) << size << ", run " << i;
        EXPECT_EQ(runs[i].last, served ? Next::Read : Next::CloseLinger) << size << ", run " << i;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Discarding request bodies

// Bodies are read and thrown away up to 256 KiB: a declared length below it
// keeps the connection, one of 256 KiB closes it unread; a chunked body is
// read up to 256 KiB of its bytes, framing included, so one that ends
// within them keeps the connection and one a byte longer closes it. The
// cuts land on each side of the limit.
TEST(ConnectionBodies, DiscardLimitHoldsToTheByteHoweverTheBodyArrives) {
  struct Case {
    bool chunked;
    std::size_t bodyBytes;  // on the wire, framing included
    bool kept;
  };
  const Case kCases[] = {
      {false, 262143, true}, {false, 262144, false}, {true, 262143, true}, {true, 262144, true}, {true, 262145, false},
  };
  for (const Case& c : kCases) {
    const std::string name = (c.chunked ? "chunked " : "length ") + std::to_string(c.bodyBytes);
    const std::string request =
        "POST /p HTTP/1.1\r\nHost: h\r\n" +
        (c.chunked ? "Transfer-Encoding: chunked\r\n\r\n" + chunkedBodyOfSize(c.bodyBytes)
                   : "Content-Length: " + std::to_string(c.bodyBytes) + "\r\n\r\n" + requestLike(c.bodyBytes));
    const std::size_t bodyStart = request.find("\r\n\r\n") + 4;
    ASSERT_EQ(request.size() - bodyStart, c.bodyBytes) << name;
    const std::string stream = request + get(c.kept ? "/after" : "/never");
    const std::string expected = c.kept ? ok("POST /p") + ok("GET /after") : ok("POST /p", "HTTP/1.1", kClose);
    std::vector<Transcript> runs;
    for (const std::size_t piece : {stream.size(), std::size_t{65536}, std::size_t{4000}, std::size_t{1}}) {
      runs.push_back(runInPieces(stream, piece));
    }
    for (const std::size_t cut :
         {bodyStart, bodyStart + 1, bodyStart + 262143, bodyStart + 262144, bodyStart + 262145}) {
      runs.push_back(run(stream, {cut}));
    }
    for (std::size_t i = 0; i < runs.size(); ++i) {
      const Transcript& t = runs[i];
      EXPECT_EQ(t.out, expected) << name << ", run " << i;
      EXPECT_EQ(t.last, c.kept ? Next::Read : Next::CloseLinger) << name << ", run " << i;
      EXPECT_EQ(t.calls.size(), c.kept ? 2u : 1u) << name << ", run " << i;
      if (c.kept) EXPECT_TRUE(t.idle) << name << ", run " << i;
    }
  }
}

// A declared length of 256 KiB or more is never read: the answer comes at
// once and the connection closes, lingering since the body may still come.
TEST(ConnectionBodies, LengthOf256KiBIsAnsweredAtOnceAndCloses) {
  for (const std::uint64_t length : {std::uint64_t{262144}, std::uint64_t{10000000000}}) {
    const std::string head = "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    const Transcript t = runWhole(head);
    EXPECT_EQ(t.out, ok("POST /p", "HTTP/1.1", kClose)) << length;
    EXPECT_EQ(t.last, Next::CloseLinger) << length;
  }
}

std::string chunkedPost(std::string_view target, std::size_t dataBytes, std::size_t chunk) {
  std::string s = "POST " + std::string(target) + " HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::size_t done = 0; done < dataBytes; done += chunk) {
    const std::size_t n = std::min(chunk, dataBytes - done);
    s += hex(n) + "\r\n" + std::string(n, 'c') + "\r\n";
  }
  return s + "0\r\n\r\n";
}

TEST(ConnectionBodies, ChunkedBodyPast256KiBClosesHoweverItArrives) {
  // 300000 data bytes plus framing, then a request that must not be served.
  const std::string stream = chunkedPost("/c", 300000, 10000) + get("/never");
  const std::string expected = ok("POST /c", "HTTP/1.1", kClose);
  for (const std::size_t piece : {stream.size(), std::size_t{65536}, std::size_t{7}, std::size_t{1}}) {
    const Transcript t = runInPieces(stream, piece);
    EXPECT_EQ(t.out, expected) << "piece " << piece;
    EXPECT_EQ(t.last, Next::CloseLinger) << "piece " << piece;
  }
  // One cut anywhere in the body, the head and body arriving apart.
  const std::size_t headEnd = stream.find("\r\n\r\n") + 4;
  for (const std::size_t cut : {headEnd, headEnd + 1, std::size_t{262144}, std::size_t{262144 + headEnd}}) {
    const Transcript t = run(stream, {cut});
    EXPECT_EQ(t.out, expected) << "cut " << cut;
  }
}

// A client that asks for "100 Continue" may hold its body back, so it is
// answered at once and the connection closes; whether body bytes have
// already arrived makes no difference (the stream case above shows the
// same for every split).
TEST(ConnectionBodies, ExpectContinueIsAnsweredAtOnceAndCloses) {
  const std::string head = "POST /p HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n";
  const std::string chunkedHead =
      "POST /p HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (const std::string& stream : {head, head + "hello" + get("/never"), chunkedHead + "5\r\nab"}) {
    const Transcript t = runWhole(stream);
    EXPECT_EQ(t.out, ok("POST /p", "HTTP/1.1", kClose)) << stream;
    EXPECT_EQ(t.last, Next::CloseLinger) << stream;
  }
  // Without a body there is nothing to wait for.
  const Transcript t = runWhole(get("/x", "Expect: 100-continue\r\n") + get("/after"));
  EXPECT_EQ(t.out, ok("GET /x") + ok("GET /after"));
  EXPECT_FALSE(t.closed);
}

// ---------------------------------------------------------------------------
// Connection state

TEST(ConnectionState, ClosesGracefullyOnlyWhenInputIsLeftUnread) {
  struct Case {
    std::string stream;
    Next next;
  };
  const Case kCases[] = {
      {get("/x", "Connection: close\r\n"), Next::Close},
      {get("/x", "Connection: close\r\n") + "G", Next::CloseLinger},
      {"GET /x HTTP/1.0\r\n\r\n", Next::Close},
      {"GET /x HTTP/1.0\r\n\r\n\r\n", Next::CloseLinger},
      {post("/x", "abc", "Connection: close\r\n"), Next::Close},
      {"POST /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: 3\r\n\r\nab", Next::Read},
      {"GET / HTTP/1.1\r\n\r\n", Next::CloseLinger},  // every refusal lingers
      {get("/x"), Next::Read},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(runWhole(c.stream).last, c.next) << c.stream;
  }
}

TEST(ConnectionState, IdleOnlyBetweenRequests) {
  FakeHandler fake;
  Connection conn(fake.handler());
  std::string out;
  EXPECT_TRUE(conn.idle());
  EXPECT_EQ(conn.receive("GET / HTTP/1.1\r\nHo", out), Next::Read);
  EXPECT_FALSE(conn.idle());
  EXPECT_EQ(conn.receive("st: h\r\nContent-Length: 3\r\n\r\nab", out), Next::Read);
  EXPECT_FALSE(conn.idle()) << "a body is still being discarded";
  EXPECT_EQ(conn.receive("c\r\n\r\n", out), Next::Read);
  EXPECT_TRUE(conn.idle());
  EXPECT_EQ(withoutDates(out), ok("GET /"));
}

}  // namespace
}  // namespace orvane::http
