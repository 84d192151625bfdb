// One connection's byte stream to its answers, through the same code the
// server runs, without a socket. The stream is fed three times: whole, cut
// into pieces chosen by the input itself, and cut so with every answer
// awaiting blocking calls. All feeds must call the handler for the same requests and
// produce the same bytes (apart from the Date header), and every answer must
// be well-formed HTTP/1.x.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "feed.h"
#include "http/connection.h"
#include "http/request.h"
#include "http/response.h"
#include "parked_answer.h"
#include "wire_check.h"

using namespace orvane::http;
using orvane::fuzz::feed;
using orvane::fuzz::withoutDates;

namespace {

// Records each request and answers by its target. A awaiting recorder
// answers through Response::park, as a handler that waits for blocking calls
// does; the bytes on the wire must not change.
struct Recorder {
  bool awaiting = false;
  std::vector<std::string> seen;  // method, target and fields of each request handled
  Handler handler() {
    return [this](Response& w, const Request& r) {
      // Every view is read, so a request kept while its body arrives must
      // read the same bytes as one served from a single read.
      std::string request = std::string(r.method) + " " + std::string(r.target);
      for (const auto& h : r.headers) request.append("\n").append(h.name).append(":").append(h.value);
      seen.push_back(std::move(request));
      if (r.method == "HEAD") w.setHeader("X-Head-Request", "1");
      // The target's length decides the body size, so short, buffered and
      // chunked answers all occur.
      const std::size_t n = r.target.size() * 97 % 5000;
      const auto answer = [n, path = std::string(r.path)](Response& a) {
        if (path == "/empty") return;
        if (path == "/status") {
          a.writeHeader(404);
          return;
        }
        a.write(std::string(n, 'x'));
        if (n > 100) a.write(std::string(n / 2, 'y'));
      };
      if (awaiting) {
        orvane::support::ParkedAnswer::park(w, answer);
      } else {
        answer(w);
      }
    };
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t cutLen = data[0] % 16;
  if (size < 1 + cutLen) return 0;
  const std::string_view cuts(reinterpret_cast<const char*>(data + 1), cutLen);
  const std::string_view in(reinterpret_cast<const char*>(data + 1 + cutLen), size - 1 - cutLen);

  Recorder whole;
  Recorder pieces;
  Recorder awaited;
  awaited.awaiting = true;
  const std::string a = feed(whole.handler(), in, {});
  const std::string b = feed(pieces.handler(), in, cuts.empty() ? std::string_view("\x01") : cuts);
  const std::string c = feed(awaited.handler(), in, cuts.empty() ? std::string_view("\x01") : cuts);
  if (whole.seen != pieces.seen || withoutDates(a) != withoutDates(b) || whole.seen != awaited.seen ||
      withoutDates(a) != withoutDates(c)) {
    std::fprintf(stderr, "the stream was read two ways\n");
    std::abort();
  }
  orvane::fuzz::checkAnswers(a);
  return 0;
}
