/*
 * Formats a time point as UTC text by splitting it into whole seconds and left-over microseconds.
 */
#include "Json.hpp"

#include <ctime>
#include <cstdio>

namespace tessel::gateway {

std::string Timestamp(std::chrono::system_clock::time_point time) {
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
  // 1500000 microseconds give second 1 and the remainder 500000, printed as "01.500000Z".
  const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(micros % 1000000));
  return text;
}

}  // namespace tessel::gateway
