// The request head parser on arbitrary bytes: no crash, views inside the
// input, a head's end that does not depend on what follows it, and a search
// resumed as the bytes arrive in pieces that ends where one search ends.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/head_parser.h"

using namespace orvane::http;

namespace {

bool inside(std::string_view part, std::string_view whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  std::size_t scanned = 0;
  const HeadExtent whole = scanHead(in, scanned);
  const std::size_t step = size == 0 ? 1 : data[0] % 13 + 1;
  scanned = 0;
  HeadExtent grown;
  for (std::size_t n = 0; n < size;) {
    n = std::min(n + step, size);
    grown = scanHead(in.substr(0, n), scanned);
    if (grown.status != HeadExtent::Status::Incomplete) break;
  }
  if (size > 0 && (grown.status != whole.status || grown.end != whole.end)) std::abort();

  ParsedHead a;
  const ParseStatus sa = parseHead(in, a);
  if (sa == ParseStatus::Incomplete) return 0;
  if (sa == ParseStatus::Complete) {
    if (whole.status != HeadExtent::Status::Complete || whole.end == 0 || whole.end > in.size()) std::abort();
    const Request& r = a.request;
    if (!inside(r.method, in) || !inside(r.target, in) || !inside(r.path, in) || !inside(r.rawQuery, in)) {
      std::abort();
    }
    for (const auto& h : r.headers) {
      if (!inside(h.name, in) || !inside(h.value, in)) std::abort();
    }
    if (r.versionMajor != 1 || r.versionMinor < 0 || r.versionMinor > 9) std::abort();
  }
  // The same head followed by other bytes is read the same way.
  std::string longer(in);
  longer += "GET / HTTP/1.1\r\n\r\n";
  ParsedHead b;
  const ParseStatus sb = parseHead(longer, b);
  scanned = 0;
  if (sb != sa || scanHead(longer, scanned).end != whole.end || b.refusal != a.refusal || b.body.kind != a.body.kind ||
      b.body.length != a.body.length) {
    std::abort();
  }
  return 0;
}
