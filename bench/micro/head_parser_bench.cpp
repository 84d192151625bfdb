// Throughput of the request head parser on a typical browser GET and on a
// 64 KiB header block of many fields.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "http/head_parser.h"

namespace {

using orvane::http::ParsedHead;
using orvane::http::ParseStatus;

// Built once, on the first call, and kept for the life of the program, so the view parseLoop takes
// of it stays valid.
const std::string& browserGet() {
  static const std::string head =
      "GET /storage?refresh=1 HTTP/1.1\r\n"
      "Host: dashboard.example.internal:18080\r\n"
      "Connection: keep-alive\r\n"
      "sec-ch-ua: \"Chromium\";v=\"124\", \"Not-A.Brand\";v=\"99\"\r\n"
      "sec-ch-ua-mobile: ?0\r\n"
      "sec-ch-ua-platform: \"Linux\"\r\n"
      "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/124.0.0.0 Safari/537.36\r\n"
      "Accept: application/json, text/plain, */*\r\n"
      "Origin: http://dashboard.example.internal:3000\r\n"
      "Sec-Fetch-Site: same-site\r\n"
      "Sec-Fetch-Mode: cors\r\n"
      "Sec-Fetch-Dest: empty\r\n"
      "Referer: http://dashboard.example.internal:3000/\r\n"
      "Accept-Encoding: gzip, deflate, br\r\n"
      "Accept-Language: en-GB,en-US;q=0.9,en;q=0.8\r\n"
      "\r\n";
  return head;
}

// About 64 KiB: a request line, Host, then numbered fields of ~60 bytes.
const std::string& bigHead() {
  static const std::string head = [] {
    std::string h = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:18080\r\n";
    // The size is tested before a field is added, so the last one may pass 65456. A field is at
    // most 62 bytes here, so with the closing CRLF the head ends at 65519 bytes or less, still
    // under 64 KiB.
    for (int i = 0; h.size() < 64 * 1024 - 80; ++i) {
      h += "X-Trace-Field-" + std::to_string(i) + ": a1b2c3d4e5f60718293a4b5c6d7e8f90-" + std::to_string(i * 7919) +
           "\r\n";
    }
    // The empty line ends the head; parseLoop measures nothing unless the parse is Complete.
    h += "\r\n";
    return h;
  }();
  return head;
}

void parseLoop(benchmark::State& state, const std::string& head) {
  const std::string_view buf = head;
  ParsedHead parsed;
  // One untimed parse rejects a bad sample before the loop and supplies the field count for the
  // label.
  if (orvane::http::parseHead(buf, parsed) != ParseStatus::Complete) {
    state.SkipWithError("the sample head does not parse");
    return;
  }
  for (auto _ : state) {
    // A fresh result each time keeps fields from carrying over, and puts its construction and
    // destruction in the measured time.
    ParsedHead out;
    const ParseStatus st = orvane::http::parseHead(buf, out);
    // Both results are marked as used, so the compiler can't drop the parse as dead code.
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(&out.request.headers);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(head.size()));
  state.SetLabel(std::to_string(head.size()) + " bytes, " + std::to_string(parsed.request.headers.size()) + " fields");
}

void BM_ParseHeadBrowserGet(benchmark::State& state) { parseLoop(state, browserGet()); }
BENCHMARK(BM_ParseHeadBrowserGet);

void BM_ParseHead64KiB(benchmark::State& state) { parseLoop(state, bigHead()); }
BENCHMARK(BM_ParseHead64KiB);

}  // namespace
