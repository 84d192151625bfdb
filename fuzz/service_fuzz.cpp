// Whole requests through the connection state machine and the service's own
// handler (cross-origin layer, router, health and report handlers), with
// statfs replaced by a fake that answers from the path alone. The stream is
// fed whole and cut into pieces chosen by the input; both feeds must reach
// the handler for the same requests and give the same bytes (apart from the
// Date header). Every answer must be well-formed HTTP/1.x, and what the
// routes answer is checked too: the report is the report of the configured
// paths, a redirect names a clean path on this host, the cross-origin
// headers come complete or not at all.

#include <stdlib.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "blocking/pool.h"
#include "feed.h"
#include "http/connection.h"
#include "http/request.h"
#include "http/response.h"
#include "net/event_loop.h"
#include "service/config.h"
#include "service/router.h"
#include "service/service.h"
#include "storage/measure.h"
#include "storage/report.h"
#include "wire_check.h"

using namespace orvane;

namespace {

// Figures, or an error, decided by the path's bytes: ordinary and
// inconsistent file systems, empty ones and failures all occur.
int fakeStatfs(const char* path, blocking::StatfsFigures& out) {
  std::uint64_t h = 14695981039346656037ull;
  for (const char* p = path; *p != '\0'; ++p) h = (h ^ static_cast<unsigned char>(*p)) * 1099511628211ull;
  switch (h % 6) {
    case 0: return ENOENT;
    case 1: return EACCES;
    case 2: out = {0, 0, 0}; return 0;
    case 3: out = {~0ull, ~0ull, ~0ull}; return 0;
    case 4: out = {4096, h >> 20, h >> 8}; return 0;  // more available than the total
    default: out = {512, h >> 4, h >> 6}; return 0;
  }
}

// Paths with bytes the report has to escape, an empty one and a duplicate.
constexpr char kPaths[] = "/,,/nonexistent, /tmp,/a\"b\\c<&>\xe2\x80\xa8\xff,/";

std::string expectedReport;

// The service's handler behind one that records each request and marks HEAD
// answers, which wire_check needs to know have no body.
struct Recorder {
  const http::Handler& service;
  std::vector<std::string> seen;
  http::Handler handler() {
    return [this](http::Response& w, const http::Request& r) {
      seen.push_back(std::string(r.method) + " " + std::string(r.target));
      if (r.method == "HEAD") w.setHeader("X-Head-Request", "1");
      service(w, r);
    };
  }
};

bool allowedInLocation(char c) {
  const auto u = static_cast<unsigned char>(c);
  if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@/%").find(c) != std::string_view::npos;
}

void checkRoutes(int code, std::string_view fields, std::string_view body) {
  using fuzz::fail;
  using fuzz::headerValue;
  const auto origin = headerValue(fields, "Access-Control-Allow-Origin");
  const auto methods = headerValue(fields, "Access-Control-Allow-Methods");
  const auto headers = headerValue(fields, "Access-Control-Allow-Headers");
  if (origin.has_value() != methods.has_value() || origin.has_value() != headers.has_value() ||
      (origin && (*origin != "*" || *methods != "GET, OPTIONS" || *headers != "*"))) {
    fail("cross-origin headers", fields);
  }
  const bool head = headerValue(fields, "X-Head-Request").has_value();
  const auto type = headerValue(fields, "Content-Type");
  if (code == 307) {
    const auto location = headerValue(fields, "Location");
    if (!location || !origin) fail("redirect", fields);
    const std::string_view path = location->substr(0, location->find('?'));
    if (path.empty() || path[0] != '/' || path.starts_with("//")) fail("redirect off this host", *location);
    for (const char c : path) {
      if (!allowedInLocation(c)) fail("byte in redirect path", *location);
    }
    if (service::cleanPath(path) != path) fail("redirect to an unclean path", *location);
  }
  if (code == 200 && type == "application/json") {
    if (!origin || body != (head ? std::string_view() : std::string_view(expectedReport))) fail("report", body);
  }
  if (code == 404 && (!origin || body != (head ? "" : "404 page not found\n"))) fail("not found", body);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  ::setenv("STORAGE_PATHS", kPaths, 1);
  std::vector<storage::StorageInfo> records;
  for (const std::string& path : service::getPaths()) records.push_back(storage::getStorage(path, fakeStatfs));
  storage::appendReport(expectedReport, records);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static blocking::BlockingCalls calls;
  static blocking::Pool pool(calls);
  static net::EventLoop loop(calls);
  static const http::Handler service = service::makeHandler({loop, pool, fakeStatfs});
  if (size < 1) return 0;
  const std::size_t cutLen = data[0] % 16;
  if (size < 1 + cutLen) return 0;
  const std::string_view cuts(reinterpret_cast<const char*>(data + 1), cutLen);
  const std::string_view in(reinterpret_cast<const char*>(data + 1 + cutLen), size - 1 - cutLen);

  // The router's quick test of a path against cleaning it, on any bytes.
  if (service::isCleanPath(in) != (service::cleanPath(in) == in)) {
    std::fprintf(stderr, "isCleanPath and cleanPath disagree\n");
    std::abort();
  }

  Recorder whole{service, {}};
  Recorder pieces{service, {}};
  const http::Handler wholeHandler = whole.handler();
  const http::Handler piecesHandler = pieces.handler();
  const std::string a = fuzz::feed(wholeHandler, in, {});
  const std::string b = fuzz::feed(piecesHandler, in, cuts.empty() ? std::string_view("\x01") : cuts);
  if (whole.seen != pieces.seen || fuzz::withoutDates(a) != fuzz::withoutDates(b)) {
    std::fprintf(stderr, "the stream was read two ways\n");
    std::abort();
  }
  fuzz::checkAnswers(a, checkRoutes);
  return 0;
}
