/*
 * Tests the service's handler as a client sees it, by comparing raw HTTP answers with expected
 * ones. Each request goes as bytes into a fresh connection around that handler, and the bytes it
 * writes back are split into status, headers and body for the checks. Storage figures come from a
 * fake statfs and the configured paths from STORAGE_PATHS, which is set before each test body, so
 * the report can be compared byte for byte. Nothing here runs the event loop: an answer has to be
 * complete by the time the connection's receive call returns.
 */
#include "service/service.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "blocking/pool.h"
#include "http/connection.h"
#include "net/event_loop.h"
#include "scoped_env.h"

namespace orvane::service {
namespace {

// "/" is a 4 GiB file system with 1 GiB free; every other path is missing.
int fakeStatfs(const char* path, blocking::StatfsFigures& out) {
  // The result is the error number itself, with 0 for success; on failure `out` is left untouched.
  if (std::strcmp(path, "/") != 0) return ENOENT;
  // Blocks of 1 MiB: 4096 of them give 4294967296 bytes in total, and 1024 available give
  // 1073741824.
  out.bsize = 1 << 20;
  out.blocks = 4096;
  out.bavail = 1024;
  return 0;
}

// Used is total minus available, 4294967296 - 1073741824 = 3221225472, which is 75 percent. A path
// that fails keeps its place in the list, with zero figures and an error text.
constexpr char kReport[] =
    "[{\"path\":\"/\",\"totalBytes\":4294967296,\"usedBytes\":3221225472,\"availableBytes\":1073741824,"
    "\"totalGB\":4,\"usedGB\":3,\"availableGB\":1,\"percentUsed\":75},"
    "{\"path\":\"/gone\",\"totalBytes\":0,\"usedBytes\":0,\"availableBytes\":0,\"totalGB\":0,\"usedGB\":0,"
    "\"availableGB\":0,\"percentUsed\":0,\"error\":\"no such file or directory\"}]\n";

struct Answer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Matches the name exactly, case included, and returns the first of any duplicates. An empty
  // optional tells a missing header from one with an empty value.
  std::optional<std::string> header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return v;
    }
    return std::nullopt;
  }
};

// Sends one request through a connection that runs the service's handler
// and splits the single answer it gives.
Answer exchange(const std::string& request) {
  // Shared by every exchange in the process. The pool and the loop are built on `calls`, so it
  // must come first; statics are destroyed in reverse order, so it also outlives them.
  static blocking::BlockingCalls calls;
  static blocking::Pool pool(calls);
  static net::EventLoop loop(calls);
  const http::Handler handler = makeHandler({loop, pool, fakeStatfs});
  http::Connection conn(handler);
  std::string out;
  conn.receive(request, out);
  Answer a;
  const std::size_t end = out.find("\r\n\r\n");
  // The status code occupies bytes 9 to 11, after "HTTP/1.1 ", so at least 12 bytes are needed.
  if (end == std::string::npos || out.size() < 12) {
    // Records the failure without leaving the function, since a fatal assertion cannot be used
    // where a value is returned; the caller then sees status 0.
    ADD_FAILURE() << "no answer head in: " << out;
    return a;
  }
  a.status = std::stoi(out.substr(9, 3));
  std::size_t line = out.find("\r\n") + 2;
  // `end` is where the last header line stops, so the step past its line break lands on `end + 2`
  // and ends the loop. An answer without headers starts there and skips it.
  while (line < end + 2) {
    const std::size_t eol = out.find("\r\n", line);
    const std::string text = out.substr(line, eol - line);
    const std::size_t colon = text.find(": ");
    a.headers.emplace_back(text.substr(0, colon), text.substr(colon + 2));
    line = eol + 2;
  }
  a.body = out.substr(end + 4);
  return a;
}

class ServiceHandler : public ::testing::Test {
 protected:
  // One path the fake knows and one it does not, so a single report covers both success and error.
  void SetUp() override { paths_.set("/,/gone"); }

 private:
  testing::ScopedEnv paths_{"STORAGE_PATHS"};
};

// Stands in for a missing header in comparisons, so that absent and empty stay distinct.
constexpr char kAbsent[] = "<absent>";

TEST_F(ServiceHandler, RoutesRedirectsAndRefusesAsTheClientSeesIt) {
  constexpr char kText[] = "text/plain; charset=utf-8";
  constexpr char kHtml[] = "text/html; charset=utf-8";
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string contentType;  // kAbsent: no such header
    std::string location;     // kAbsent: no such header
    std::string body;
  };
  const Case kCases[] = {
      {"health", "GET /health HTTP/1.1\r\nHost: a\r\n\r\n", 200, kText, kAbsent, "OK"},
      {"health for any method", "PUT /health HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nab", 200, kText, kAbsent,
       "OK"},
      {"report of every configured path", "GET /storage HTTP/1.1\r\nHost: a\r\n\r\n", 200, "application/json", kAbsent,
       kReport},
      {"report with a query", "GET /storage?x=1 HTTP/1.1\r\nHost: a\r\n\r\n", 200, "application/json", kAbsent,
       kReport},
      {"report for an invented method", "BREW /storage HTTP/1.1\r\nHost: a\r\n\r\n", 200, "application/json", kAbsent,
       kReport},
      {"escapes decoded for matching", "GET /%73torage HTTP/1.1\r\nHost: a\r\n\r\n", 200, "application/json", kAbsent,
       kReport},
      {"absolute target", "GET http://other/health HTTP/1.1\r\nHost: a\r\n\r\n", 200, kText, kAbsent, "OK"},
      {"repeated slash redirected", "GET //storage HTTP/1.1\r\nHost: a\r\n\r\n", 307, kHtml, "/storage",
       "<a href=\"/storage\">Temporary Redirect</a>.\n\n"},
      {"dot-dot redirected, query kept", "GET /a/../storage?x=1&y=%22 HTTP/1.1\r\nHost: a\r\n\r\n", 307, kHtml,
       "/storage?x=1&y=%22", "<a href=\"/storage?x=1&amp;y=%22\">Temporary Redirect</a>.\n\n"},
      {"HEAD redirect has a type and no body", "HEAD /health/. HTTP/1.1\r\nHost: a\r\n\r\n", 307, kHtml, "/health", ""},
      {"POST redirect has neither", "POST /x/./y HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n", 307, kAbsent,
       "/x/y", ""},
      {"redirect cannot name another host", "GET //\\evil/ HTTP/1.1\r\nHost: a\r\n\r\n", 307, kHtml, "/%5Cevil/",
       "<a href=\"/%5Cevil/\">Temporary Redirect</a>.\n\n"},
      {"trailing slash not found", "GET /storage/ HTTP/1.1\r\nHost: a\r\n\r\n", 404, kText, kAbsent,
       "404 page not found\n"},
      {"case matters", "GET /Storage HTTP/1.1\r\nHost: a\r\n\r\n", 404, kText, kAbsent, "404 page not found\n"},
      {"root not found", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", 404, kText, kAbsent, "404 page not found\n"},
      {"CONNECT has no path", "CONNECT a:443 HTTP/1.1\r\nHost: a:443\r\n\r\n", 404, kText, kAbsent,
       "404 page not found\n"},
      {"OPTIONS answered before routing", "OPTIONS //nowhere/.. HTTP/1.1\r\nHost: a\r\n\r\n", 200, kAbsent, kAbsent,
       ""},
  };
  for (const Case& c : kCases) {
    // Names the row in a failure message; the checks below are non-fatal, so the remaining rows
    // still run.
    SCOPED_TRACE(c.name);
    const Answer a = exchange(c.request);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.header("Content-Type").value_or(kAbsent), c.contentType);
    EXPECT_EQ(a.header("Location").value_or(kAbsent), c.location);
    EXPECT_EQ(a.body, c.body);
    // Everything that passes the cross-origin layer carries its headers.
    EXPECT_EQ(a.header("Access-Control-Allow-Origin").value_or(kAbsent), "*");
    EXPECT_EQ(a.header("Access-Control-Allow-Methods").value_or(kAbsent), "GET, OPTIONS");
    EXPECT_EQ(a.header("Access-Control-Allow-Headers").value_or(kAbsent), "*");
    if (c.status == 404) EXPECT_EQ(a.header("X-Content-Type-Options").value_or(kAbsent), "nosniff");
  }
}

// HTTP allows the asterisk target only with OPTIONS, so GET with it is a bad request, not an
// unknown path: 400 instead of 404.
TEST_F(ServiceHandler, LoneAsteriskIsRefusedAndClosed) {
  const Answer a = exchange("GET * HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.header("Connection").value_or(kAbsent), "close");
  EXPECT_EQ(a.body, "");
}

}  // namespace
}  // namespace orvane::service
