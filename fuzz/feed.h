#pragma once

// Feeds one connection's byte stream to a Connection as the server would,
// without a socket: whole, or cut into pieces chosen by `cuts`.

#include <string>
#include <string_view>

#include "http/connection.h"
#include "http/handler.h"
#include "parked_answer.h"
#include "without_dates.h"

namespace orvane::fuzz {

// Each piece lives in a scratch buffer that is overwritten as soon as it has
// been handed over, as the server's read buffer would be; an answer that
// awaits blocking calls is completed before the next piece, as on the
// server.
inline std::string feed(const http::Handler& h, std::string_view in, std::string_view cuts) {
  http::Connection conn(h);
  std::string out;
  std::size_t pos = 0;
  std::size_t c = 0;
  while (pos < in.size()) {
    std::size_t step = in.size() - pos;
    if (!cuts.empty()) {
      step = 1 + static_cast<unsigned char>(cuts[c++ % cuts.size()]) % 64;
      if (step > in.size() - pos) step = in.size() - pos;
    }
    std::string scratch(in.substr(pos, step));
    http::Connection::Next next = conn.receive(scratch, out);
    scratch.assign(scratch.size(), '#');
    while (next == http::Connection::Next::Await) {
      conn.startWait(orvane::support::ParkedAnswer::kNoWake);
      next = conn.resume(out);
    }
    pos += step;
    if (next != http::Connection::Next::Read) break;
  }
  return out;
}

// Answers compare with every Date value replaced.
using support::withoutDates;

}  // namespace orvane::fuzz
