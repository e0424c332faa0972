// Prints the next fire times of schedules, for the comparison with an independent cron library
// (cron_oracle.py). Each line of standard input is "<after, seconds since the epoch> <count>
// <schedule>"; each answer line holds up to <count> fire times in seconds since the epoch, separated
// by spaces, then "none" when the search ended before, or the one word "invalid".
#include "client/cron/schedule.h"

#include <chrono>
#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>

int main() {
  using velkor::client::Instant;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::int64_t after = 0;
    int count = 0;
    in >> after >> count;
    std::string schedule;
    std::getline(in, schedule);
    const auto parsed = velkor::client::parse_schedule(schedule);
    if (!parsed || !parsed->recurring()) {
      std::cout << "invalid\n";
      continue;
    }
    const auto& expr = std::get<velkor::client::ParsedSchedule::Cron>(parsed->value).expr;
    Instant at{std::chrono::seconds(after)};
    std::string out;
    for (int i = 0; i < count; ++i) {
      const auto next = expr.next_after(at);
      if (!next) {
        out += "none";
        break;
      }
      at = *next;
      out += std::to_string(std::chrono::floor<std::chrono::seconds>(at).time_since_epoch().count()) + " ";
    }
    if (!out.empty() && out.back() == ' ') out.pop_back();
    std::cout << out << '\n';
  }
  return 0;
}
