/*
 * Runs small handlers against a Response that writes into a string, then compares the bytes and
 * the decision to close with what HTTP/1.0 and HTTP/1.1 clients should get. Most tests go through
 * one helper that builds the response, calls the handler, finishes the answer and blanks the
 * dates, so whole answers can be compared as text. The central limit is a 2048-byte body buffer:
 * up to that size the length is known before the head goes out, and beyond it the body is chunked
 * or ended by closing. The last tests check the date text on its own.
 */
#include "http/response.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/http_date.h"
#include "http/status.h"
#include "http/text.h"
#include "without_dates.h"

namespace orvane::http {
namespace {

using namespace std::string_literals;

using support::withoutDates;

struct Answer {
  std::string bytes;  // dates replaced
  // Whether the connection has to be closed once these bytes are sent; the tests check it together
  // with the headers, since the two must tell the client the same thing.
  bool closeAfter;
};

// The response appends to `out` by reference, so `out` holds the complete answer only after
// finish(). A short body and its head are still held back until then, which is why both results
// are read last.
Answer respond(Response::Options options, const std::function<void(Response&)>& handler) {
  std::string out;
  Response w(out, options);
  handler(w);
  w.finish();
  return {withoutDates(out), w.closeAfter()};
}

Response::Options http11() { return {}; }
Response::Options http10() {
  Response::Options o;
  o.http10 = true;
  return o;
}
Response::Options head11() {
  Response::Options o;
  o.head = true;
  return o;
}

// Makes a handler that sends its whole body in one write. With n = 0 it still makes that write, an
// empty one, so the answer has status 200 and no body.
std::function<void(Response&)> writesBytes(std::size_t n) {
  return [n](Response& w) { w.write(std::string(n, 'a')); };
}

// The type line expected whenever a handler writes plain text and sets no type itself. It comes
// after the handler's own headers and before Date.
const std::string kText = "Content-Type: text/plain; charset=utf-8\r\n";

// ---------------------------------------------------------------------------
// Framing by the size of the body

TEST(ResponseFraming, BodiesThatFitTheBufferCarryTheirLength) {
  // 2048 is the last size that fits the buffer, so a limit that is off by one fails here or in the
  // 2049-byte test below.
  for (const std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{2047}, std::size_t{2048}}) {
    const std::string body(n, 'a');
    const Answer a = respond(http11(), writesBytes(n));
    EXPECT_EQ(a.bytes, "HTTP/1.1 200 OK\r\n" + kText + "Date: <date>\r\nContent-Length: " + std::to_string(n) +
                           "\r\n\r\n" + body)
        << n;
    EXPECT_FALSE(a.closeAfter);
  }
}

TEST(ResponseFraming, EmptyAnswerIs200WithLengthZeroAndNoType) {
  const Answer a = respond(http11(), [](Response&) {});
  EXPECT_EQ(a.bytes, "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n");
  // An empty write sets the status but is no body.
  EXPECT_EQ(respond(http11(), [](Response& w) { w.write(""); }).bytes, a.bytes);
}

// One byte over the limit. Chunk sizes are hexadecimal, so 2049 bytes are announced as 801, and
// the zero-size chunk marks the end, which lets the connection stay open.
TEST(ResponseFraming, BodyPastTheBufferGoesChunkedToHttp11) {
  const Answer a = respond(http11(), writesBytes(2049));
  EXPECT_EQ(a.bytes, "HTTP/1.1 200 OK\r\n" + kText + "Date: <date>\r\nTransfer-Encoding: chunked\r\n\r\n801\r\n" +
                         std::string(2049, 'a') + "\r\n0\r\n\r\n");
  EXPECT_FALSE(a.closeAfter);
}

// The head goes out at the write that overflows the buffer, carrying what
// was buffered; every later write is a chunk of its own.
TEST(ResponseFraming, WritesAfterTheOverflowAreChunks) {
  // Builds the response directly instead of through respond(), because the test has to look at the
  // output between writes.
  std::string out;
  Response w(out, http11());
  w.write(std::string(1000, 'a'));
  w.write(std::string(1048, 'b'));
  EXPECT_EQ(out, "") << "2048 bytes still fit";
  // Brings the body to 1000 + 1048 + 1 = 2049 bytes. The buffered bytes and this one leave
  // together as a single 801 chunk, not as three chunks for the three writes.
  w.write("c");
  EXPECT_TRUE(w.headSent());
  const std::string afterOverflow = withoutDates(out);
  EXPECT_EQ(afterOverflow, "HTTP/1.1 200 OK\r\n" + kText + "Date: <date>\r\nTransfer-Encoding: chunked\r\n\r\n801\r\n" +
                               std::string(1000, 'a') + std::string(1048, 'b') + "c\r\n");
  // Sixteen bytes make a chunk of size 10 in hexadecimal. The empty write after it must add
  // nothing: a chunk of size zero would end the body early.
  w.write(std::string(16, 'd'));
  w.write("");
  w.finish();
  EXPECT_EQ(withoutDates(out), afterOverflow + "10\r\n" + std::string(16, 'd') + "\r\n0\r\n\r\n");
}

// HTTP/1.0 has no chunks: a body that fills the buffer exactly keeps its
// length (and the connection, when asked), one byte more is ended by
// closing, however the writes fall.
TEST(ResponseFraming, Http10BodyAtTheBufferSize) {
  for (const bool keepAliveAsked : {false, true}) {
    Response::Options o = http10();
    o.keepAliveAsked = keepAliveAsked;
    // The second write brings the body to 2048, 2049 or 2100 bytes.
    for (const auto& [second, fits] : {std::pair{48, true}, std::pair{49, false}, std::pair{100, false}}) {
      // The first 2000 bytes fit in every case, so the second write alone decides: 2000 + 48 =
      // 2048 keeps a length, while 2000 + 49 and 2000 + 100 do not.
      const std::string body = std::string(2000, 'a') + std::string(static_cast<std::size_t>(second), 'b');
      const Answer a = respond(o, [&body](Response& w) {
        w.write(std::string_view(body).substr(0, 2000));
        w.write(std::string_view(body).substr(2000));
      });
      if (fits) {
        EXPECT_EQ(a.bytes, "HTTP/1.0 200 OK\r\n" + kText + "Date: <date>\r\nContent-Length: 2048\r\n" +
                               (keepAliveAsked ? "Connection: keep-alive\r\n" : "") + "\r\n" + body);
        EXPECT_EQ(a.closeAfter, !keepAliveAsked);
      } else {
        EXPECT_EQ(a.bytes, "HTTP/1.0 200 OK\r\n" + kText + "Date: <date>\r\n\r\n" + body) << body.size();
        // This holds even when the client asked for keep-alive: without a length or chunks,
        // closing is the only mark of where the body ends.
        EXPECT_TRUE(a.closeAfter) << body.size();
      }
    }
  }
}

// A HEAD answer has the head a GET would get, but a length only for a body
// of 1 to 2048 bytes.
TEST(ResponseFraming, HeadAnswers) {
  // Each row gives the options, the size the handler writes and the complete answer. No row
  // expects body bytes or a closing zero chunk, even where the head announces chunks.
  struct Case {
    Response::Options options;
    std::size_t size;
    std::string bytes;
    bool closeAfter;
  };
  // The 1.0 rows show that a HEAD answer follows the same closing rule as a GET: with keep-alive
  // asked, 2048 bytes keep the connection, but 2049 bytes close it although no body is sent.
  Response::Options head10 = http10();
  head10.head = true;
  Response::Options head10KeepAlive = head10;
  head10KeepAlive.keepAliveAsked = true;
  const Case kCases[] = {
      {head11(), 0, "HTTP/1.1 200 OK\r\nDate: <date>\r\n\r\n", false},
      {head11(), 1, "HTTP/1.1 200 OK\r\n" + kText + "Date: <date>\r\nContent-Length: 1\r\n\r\n", false},
      {head11(), 2048, "HTTP/1.1 200 OK\r\n" + kText + "Date: <date>\r\nContent-Length: 2048\r\n\r\n", false},
      {head11(), 2049, "HTTP/1.1 200 OK\r\n" + kText + "Date: <date>\r\nTransfer-Encoding: chunked\r\n\r\n", false},
      {head10, 0, "HTTP/1.0 200 OK\r\nDate: <date>\r\n\r\n", true},
      {head10, 5, "HTTP/1.0 200 OK\r\n" + kText + "Date: <date>\r\nContent-Length: 5\r\n\r\n", true},
      {head10, 4000, "HTTP/1.0 200 OK\r\n" + kText + "Date: <date>\r\n\r\n", true},
      {head10KeepAlive, 2048,
       "HTTP/1.0 200 OK\r\n" + kText + "Date: <date>\r\nContent-Length: 2048\r\nConnection: keep-alive\r\n\r\n", false},
      {head10KeepAlive, 2049, "HTTP/1.0 200 OK\r\n" + kText + "Date: <date>\r\n\r\n", true},
  };
  for (const Case& c : kCases) {
    const Answer a = respond(c.options, writesBytes(c.size));
    EXPECT_EQ(a.bytes, c.bytes) << c.size;
    EXPECT_EQ(a.closeAfter, c.closeAfter) << c.size;
  }
}

// ---------------------------------------------------------------------------
// Status and headers

TEST(ResponseHeaders, StatusIsSetOnceAndDefaultsTo200) {
  // The first writeHeader wins, so the later 500 changes nothing.
  EXPECT_EQ(respond(http11(),
                    [](Response& w) {
                      w.writeHeader(404);
                      w.writeHeader(500);
                      w.write("x");
                    })
                .bytes,
            "HTTP/1.1 404 Not Found\r\n" + kText + "Date: <date>\r\nContent-Length: 1\r\n\r\nx");
  // A write without a status settles on 200, so a status set afterwards comes too late, even
  // though the head has not been sent yet.
  EXPECT_EQ(respond(http11(),
                    [](Response& w) {
                      w.write("x");
                      w.writeHeader(500);
                    })
                .bytes,
            "HTTP/1.1 200 OK\r\n" + kText + "Date: <date>\r\nContent-Length: 1\r\n\r\nx");
  EXPECT_EQ(respond(http10(), [](Response& w) { w.writeHeader(307); }).bytes,
            "HTTP/1.0 307 Temporary Redirect\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n");
}

// Every line of the status table names its own code, and a code without a
// line still gets a well-formed one, in either version.
TEST(ResponseHeaders, StatusLinesNameTheirOwnCode) {
  // Counts the codes that have a line of their own. Codes without one give an empty view and are
  // skipped, so the count below keeps the loop from passing on an empty table.
  int known = 0;
  for (int status = 100; status <= 599; ++status) {
    const std::string_view line = statusLine(status);
    if (line.empty()) continue;
    ++known;
    // "HTTP/1.1 " is 9 characters, the code 3 and the space 1, which makes 13. With the 2 bytes of
    // line end that is 15, so a line longer than 15 has a reason phrase.
    EXPECT_EQ(line.substr(0, 13), "HTTP/1.1 " + std::to_string(status) + " ") << status;
    EXPECT_EQ(line.substr(line.size() - 2), "\r\n") << status;
    EXPECT_GT(line.size(), 15u) << status << ": no reason phrase";
    // The first CR must be the one at the end; an earlier one would split the status line.
    EXPECT_EQ(line.find('\r'), line.size() - 2) << status;
  }
  EXPECT_GE(known, 10);
  const struct {
    Response::Options options;
    int status;
    std::string first;
  } cases[] = {
      {http11(), 404, "HTTP/1.1 404 Not Found\r\n"}, {http10(), 404, "HTTP/1.0 404 Not Found\r\n"},
      {http10(), 200, "HTTP/1.0 200 OK\r\n"},        {http11(), 418, "HTTP/1.1 418 Unknown\r\n"},
      {http10(), 599, "HTTP/1.0 599 Unknown\r\n"},   {http11(), 400, "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const auto& c : cases) {
    const std::string bytes = respond(c.options, [&](Response& w) { w.writeHeader(c.status); }).bytes;
    // Takes the first line with its line feed. If there were none, npos + 1 wraps to 0 and the
    // empty string fails the comparison.
    EXPECT_EQ(bytes.substr(0, bytes.find('\n') + 1), c.first) << c.status;
  }
}

// A replaced header keeps the place and the spelling of its first setting: "x-value" changes the
// value, but the line still starts with "X-Value". Lookup ignores case, and a header that was
// never set reads as empty.
TEST(ResponseHeaders, SetReplacesEveryEarlierValueAndHeadersFollowTheStatusLine) {
  const Answer a = respond(http11(), [](Response& w) {
    w.setHeader("Access-Control-Allow-Origin", "*");
    w.setHeader("X-Value", "first");
    w.setHeader("x-value", "second");
    EXPECT_EQ(w.header("X-VALUE"), "second");
    EXPECT_EQ(w.header("X-Gone"), "");
    w.setHeader("Content-Type", "application/json");
    w.write("[]\n");
  });
  EXPECT_EQ(a.bytes,
            "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\nX-Value: second\r\n"
            "Content-Type: application/json\r\nDate: <date>\r\nContent-Length: 3\r\n\r\n[]\n");
}

// Many headers set and replaced in a random order, more than the response
// indexes and with names of one length, against a plain list of lines:
// every lookup and the head on the wire agree with the list.
TEST(ResponseHeaders, SetAndReplaceAgreeWithAPlainListOfLines) {
  // Several names have equal lengths, such as X-A to X-D, or the two 28-character Access-Control
  // names. Comparing lengths alone would confuse them.
  const std::vector<std::string> names = {"Access-Control-Allow-Origin",
                                          "Access-Control-Allow-Methods",
                                          "Access-Control-Allow-Headers",
                                          "X-A",
                                          "X-B",
                                          "X-C",
                                          "X-D",
                                          "Cache-Control",
                                          "Vary",
                                          "ETag",
                                          "X-Long-Name-Of-Some-Length",
                                          "Server"};
  // The fixed seed makes every run use the same sequence, so a reported round and operation can be
  // reproduced. The unsigned arithmetic wraps by definition, and the shift drops the low bits,
  // which vary least in this kind of generator.
  std::uint32_t seed = 12345;
  const auto next = [&](std::uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  for (int round = 0; round < 200; ++round) {
    std::string out;
    Response w(out, {});
    // The reference: lines in the order in which their names were first set. Only the value of an
    // existing entry changes, never its name or position.
    std::vector<std::pair<std::string, std::string>> model;
    for (int op = 0; op < 40; ++op) {
      std::string name = names[next(static_cast<std::uint32_t>(names.size()))];
      // About half of the names are upper-cased, so replacing has to match without regard to case
      // while the first spelling stays on the line.
      if (next(2) == 0) {
        for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
      const auto it = std::find_if(model.begin(), model.end(),
                                   [&](const auto& line) { return equalsIgnoreCase(line.first, name); });
      const std::string value(next(40), static_cast<char>('a' + next(26)));
      w.setHeader(name, value);
      if (it != model.end()) {
        it->second = value;
      } else {
        model.emplace_back(name, value);
      }
      // Looks up every name after every operation, including those not set yet, so a replacement
      // that damages another line is noticed at once and not only in the final head.
      for (const std::string& n : names) {
        const auto found =
            std::find_if(model.begin(), model.end(), [&](const auto& line) { return equalsIgnoreCase(line.first, n); });
        ASSERT_EQ(w.header(n), found == model.end() ? "" : found->second) << "round " << round << " op " << op;
      }
    }
    w.write("x");
    w.finish();
    std::string head = "HTTP/1.1 200 OK\r\n";
    for (const auto& [n, v] : model) head += n + ": " + v + "\r\n";
    // Only the beginning is compared, because the type, date and length lines that the response
    // adds come after the handler's headers.
    ASSERT_EQ(withoutDates(out).substr(0, head.size()), head) << "round " << round;
  }
}

// A CR, LF or NUL in a value would end the line early or split the head:
// each goes out as a space, wherever it stands, in a new line or a replaced
// one. Other control bytes (a tab) stay.
TEST(ResponseHeaders, LineBreaksInValuesGoOutAsSpaces) {
  const std::string pad = "abcdefghijklmnopqrstuvwx";  // three words
  for (const char bad : {'\r', '\n', '\0'}) {
    // Moves the bad byte through all 24 positions, so the first and last bytes and every offset
    // within a word are covered.
    for (std::size_t at = 0; at < pad.size(); ++at) {
      std::string value = pad;
      value[at] = bad;
      std::string want = pad;
      want[at] = ' ';
      for (const bool replace : {false, true}) {
        const Answer a = respond(http11(), [&](Response& w) {
          // Setting an old value first makes the next call replace a line instead of adding one;
          // both ways must clean the value.
          if (replace) w.setHeader("X-V", "old");
          w.setHeader("X-V", value);
          w.setHeader("X-W", "\tkept\t");
        });
        // No body is written, so no type line appears and the text before "Date:" is just the
        // status line and the two headers.
        EXPECT_EQ(a.bytes.substr(0, a.bytes.find("Date:")), "HTTP/1.1 200 OK\r\nX-V: " + want + "\r\nX-W: \tkept\t\r\n")
            << "byte " << int(bad) << " at " << at << (replace ? ", replaced" : "");
      }
    }
  }
}

// writeHeader fixes the headers together with the status: neither a new name nor a new value for
// an existing one gets in afterwards, so X-Before stays 1.
TEST(ResponseHeaders, HeadersSetAfterTheStatusAreNotSent) {
  const Answer a = respond(http11(), [](Response& w) {
    w.setHeader("X-Before", "1");
    w.writeHeader(404);
    w.setHeader("X-After", "1");
    w.setHeader("X-Before", "2");
  });
  EXPECT_EQ(a.bytes, "HTTP/1.1 404 Not Found\r\nX-Before: 1\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n");
}

// The server alone frames the answer: a handler's Content-Length,
// Transfer-Encoding or Date, in any spelling, never reaches the wire, for a
// short body, a chunked one, and an answer without a body.
TEST(ResponseHeaders, FramingHeadersFromTheHandlerAreIgnored) {
  // Content-Length is set twice in different spellings, and Date in capitals, so a check for exact
  // case would let one through. X-Kept shows that ordinary headers set alongside them survive.
  const auto setsFraming = [](Response& w) {
    w.setHeader("Content-Length", "999");
    w.setHeader("content-length", "7");
    w.setHeader("Transfer-Encoding", "gzip");
    w.setHeader("DATE", "yesterday");
    w.setHeader("X-Kept", "1");
  };
  EXPECT_EQ(respond(http11(),
                    [&](Response& w) {
                      setsFraming(w);
                      w.write("abc");
                    })
                .bytes,
            "HTTP/1.1 200 OK\r\nX-Kept: 1\r\n" + kText + "Date: <date>\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(respond(http11(),
                    [&](Response& w) {
                      setsFraming(w);
                      w.writeHeader(404);
                    })
                .bytes,
            "HTTP/1.1 404 Not Found\r\nX-Kept: 1\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n");
  const std::string chunked = respond(http11(), [&](Response& w) {
                                setsFraming(w);
                                w.write(std::string(3000, 'a'));
                              }).bytes;
  // Only the head is compared. A leftover Content-Length beside the chunked coding would give the
  // client two conflicting ways to find the end of the body.
  EXPECT_TRUE(chunked.starts_with("HTTP/1.1 200 OK\r\nX-Kept: 1\r\n" + kText +
                                  "Date: <date>\r\nTransfer-Encoding: chunked\r\n\r\n"))
      << chunked.substr(0, 200);
}

TEST(ResponseHeaders, TypeIsSniffedOnlyWhenNoneIsSet) {
  EXPECT_EQ(respond(http11(), [](Response& w) { w.write("<html><body>"); }).bytes,
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nDate: <date>\r\nContent-Length: 12\r\n\r\n"
            "<html><body>");
  // A type set in lower case still turns sniffing off and goes out as spelled; otherwise the
  // answer would carry two type lines.
  EXPECT_EQ(respond(http11(),
                    [](Response& w) {
                      w.setHeader("content-type", "text/x-own");
                      w.write("<html>");
                    })
                .bytes,
            "HTTP/1.1 200 OK\r\ncontent-type: text/x-own\r\nDate: <date>\r\nContent-Length: 6\r\n\r\n<html>");
  // A long body is sniffed from its start, binary bytes past 512 unseen.
  const std::string longBody = "%PDF-" + std::string(3000, '\x01');
  const std::string bytes = respond(http11(), [&](Response& w) { w.write(longBody); }).bytes;
  EXPECT_TRUE(bytes.starts_with("HTTP/1.1 200 OK\r\nContent-Type: application/pdf\r\nDate: ")) << bytes.substr(0, 80);
  // The first 512 bytes are plain text and the rest are control bytes. The type stays text/plain
  // only if sniffing stops at 512, even though the whole 3512-byte body arrives in one write.
  const std::string textThenBinary = std::string(512, 't') + std::string(3000, '\x01');
  EXPECT_NE(respond(http11(), [&](Response& w) { w.write(textThenBinary); })
                .bytes.find("Content-Type: text/plain; charset=utf-8\r\n"),
            std::string::npos);
}

// ---------------------------------------------------------------------------
// Persistence

TEST(ResponsePersistence, ConnectionHeaderAndCloseDecision) {
  // Each row combines the version, what the client asked for and what the handler set. The same
  // two-byte body is used throughout, so the Connection line is the only part of the head that
  // varies within a version.
  struct Case {
    const char* name;
    Response::Options options;
    const char* handlerConnection;  // nullptr: the handler sets none
    const char* connectionLine;     // "" when the answer carries none
    bool closeAfter;
  };
  // Takes three flags in a row: HTTP/1.0, keep-alive asked, close asked. Swapping two of them
  // still compiles, so rows must keep this order.
  auto opts = [](bool v10, bool keepAlive, bool close) {
    Response::Options o;
    o.http10 = v10;
    o.keepAliveAsked = keepAlive;
    o.closeAsked = close;
    return o;
  };
  // Only a departure from the version's default is announced: 1.1 says when it closes, 1.0 says
  // when it stays open. Close wins over keep-alive, whether the client or the handler asks for it.
  const Case kCases[] = {
      {"1.1 default", opts(false, false, false), nullptr, "", false},
      {"1.1 close asked", opts(false, false, true), nullptr, "Connection: close\r\n", true},
      {"1.1 keep-alive asked", opts(false, true, false), nullptr, "", false},
      {"1.1 handler closes", opts(false, false, false), "close", "Connection: close\r\n", true},
      {"1.1 both close", opts(false, false, true), "close", "Connection: close\r\n", true},
      {"1.1 handler keep-alive", opts(false, false, false), "keep-alive", "", false},
      {"1.0 default", opts(true, false, false), nullptr, "", true},
      {"1.0 keep-alive asked", opts(true, true, false), nullptr, "Connection: keep-alive\r\n", false},
      {"1.0 keep-alive and close", opts(true, true, true), nullptr, "", true},
      {"1.0 keep-alive, handler closes", opts(true, true, false), "close", "", true},
  };
  for (const Case& c : kCases) {
    const Answer a = respond(c.options, [&](Response& w) {
      // A null pointer means that the header is not set at all, which is different from setting it
      // to an empty value.
      if (c.handlerConnection != nullptr) w.setHeader("Connection", c.handlerConnection);
      w.write("OK");
    });
    const std::string version = c.options.http10 ? "HTTP/1.0" : "HTTP/1.1";
    EXPECT_EQ(a.bytes,
              version + " 200 OK\r\n" + kText + "Date: <date>\r\nContent-Length: 2\r\n" + c.connectionLine + "\r\nOK")
        << c.name;
    EXPECT_EQ(a.closeAfter, c.closeAfter) << c.name;
  }
}

// Chunks already mark the end of the body, so closing here follows from the request alone. The
// 3000 bytes are announced as bb8, and the Connection line comes after the framing line.
TEST(ResponsePersistence, ChunkedAnswerToAClosingRequestSaysSo) {
  Response::Options o;
  o.closeAsked = true;
  const Answer a = respond(o, writesBytes(3000));
  EXPECT_EQ(a.bytes, "HTTP/1.1 200 OK\r\n" + kText +
                         "Date: <date>\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\nbb8\r\n" +
                         std::string(3000, 'a') + "\r\n0\r\n\r\n");
  EXPECT_TRUE(a.closeAfter);
}

// ---------------------------------------------------------------------------
// Date

TEST(HttpDate, FormatsImfFixdate) {
  // The cases cover the epoch, the leap day of 2000, a year's last second, and 2100, which has no
  // leap day, so 1 March follows 28 February. The last one is the final second that fits a
  // four-digit year.
  const std::pair<std::time_t, std::string_view> kCases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},          {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},  {1798761599, "Thu, 31 Dec 2026 23:59:59 GMT"},
      {4107542400, "Mon, 01 Mar 2100 00:00:00 GMT"}, {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
  };
  for (const auto& [t, text] : kCases) {
    // The text is always 29 characters and the buffer has no room for a terminator, so it is read
    // through a view with an explicit size.
    char buf[29];
    formatHttpDate(t, buf);
    EXPECT_EQ(std::string_view(buf, sizeof buf), text) << t;
  }
}

TEST(HttpDate, IsTheCurrentTime) {
  // The precise clock, as the server reads it; time() reads a coarse one
  // that can still show the previous second.
  auto realNow = [] {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec;
  };
  // Reading the clock on both sides brackets the call. If a second passes in between, the date may
  // match either one, so each second from before to after is tried.
  const std::time_t before = realNow();
  const std::string now(httpDate());
  const std::time_t after = realNow();
  bool matched = false;
  for (std::time_t t = before; t <= after && !matched; ++t) {
    char buf[29];
    formatHttpDate(t, buf);
    matched = now == std::string_view(buf, sizeof buf);
  }
  EXPECT_TRUE(matched) << now;
}

}  // namespace
}  // namespace orvane::http
