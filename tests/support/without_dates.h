#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvane::support {

// Whether `value` is an IMF-fixdate as answers carry it:
// "Sun, 06 Nov 1994 08:49:37 GMT".
inline bool isFixdate(std::string_view value) {
  // '0' stands for a digit, 'W' and 'M' for the day's and the month's name.
  constexpr std::string_view kShape = "WWW, 00 MMM 0000 00:00:00 GMT";
  constexpr std::string_view kDays = "Mon Tue Wed Thu Fri Sat Sun ";
  constexpr std::string_view kMonths = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec ";
  if (value.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const char c = value[i];
    const bool fits =
        kShape[i] == 'W' || kShape[i] == 'M' || (kShape[i] == '0' ? c >= '0' && c <= '9' : c == kShape[i]);
    if (!fits) return false;
  }
  const auto named = [](std::string_view names, std::string_view name) {
    const std::size_t at = names.find(name);
    return at != std::string_view::npos && at % 4 == 0;
  };
  // The tens of the day, the hour, the minute and the second (60 is a leap
  // second).
  return named(kDays, value.substr(0, 3)) && named(kMonths, value.substr(8, 3)) && value[5] <= '3' &&
         value[17] <= '2' && value[20] <= '5' && value[23] <= '6';
}

// `answers` with the value of every Date field replaced by "<date>", so
// answers compare byte for byte. A value that is not an IMF-fixdate is left
// as it came, so that the comparison shows it.
inline std::string withoutDates(std::string answers) {
  constexpr std::string_view kKey = "\r\nDate: ";
  for (std::size_t at = answers.find(kKey); at != std::string::npos; at = answers.find(kKey, at + 1)) {
    const std::size_t start = at + kKey.size();
    const std::size_t end = answers.find("\r\n", start);
    if (end == std::string::npos) break;
    if (isFixdate(std::string_view(answers).substr(start, end - start))) answers.replace(start, end - start, "<date>");
  }
  return answers;
}

}  // namespace orvane::support
