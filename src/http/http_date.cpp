#include "http/http_date.h"

#include <ctime>

namespace orvane::http {
namespace {

void put2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

}  // namespace

void formatHttpDate(std::time_t t, char (&buf)[29]) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&t, &tm);
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  char* p = buf;
  for (int i = 0; i < 3; ++i) *p++ = kDays[tm.tm_wday][i];
  *p++ = ',';
  *p++ = ' ';
  put2(p, tm.tm_mday);
  p += 2;
  *p++ = ' ';
  for (int i = 0; i < 3; ++i) *p++ = kMonths[tm.tm_mon][i];
  *p++ = ' ';
  const int year = tm.tm_year + 1900;
  put2(p, year / 100);
  put2(p + 2, year % 100);
  p += 4;
  *p++ = ' ';
  put2(p, tm.tm_hour);
  p[2] = ':';
  put2(p + 3, tm.tm_min);
  p[5] = ':';
  put2(p + 6, tm.tm_sec);
  p += 8;
  *p++ = ' ';
  *p++ = 'G';
  *p++ = 'M';
  *p++ = 'T';
}

std::string_view httpDate() {
  thread_local std::time_t cachedAt = -1;
  thread_local char cached[29];
  // time() reads a coarse clock that can lag the real one by a tick; the
  // Date of an answer must not name a second before its request was sent.
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  const std::time_t now = ts.tv_sec;
  if (now != cachedAt) {
    formatHttpDate(now, cached);
    cachedAt = now;
  }
  return {cached, sizeof cached};
}

}  // namespace orvane::http
