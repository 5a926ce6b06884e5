/*
 * Translates named limits to kernel resource numbers by scanning a small table for an exact match,
 * and prints them as text. An unknown name becomes an error that quotes it.
 */
#include "engine/units/ulimit.h"

#include <string_view>

#include <fmt/format.h>

namespace engine::units {

namespace {

struct LimitName {
  std::string_view name;
  int resource;
};

// Linux resource numbers; 9 (address space) has no name here.
constexpr LimitName kLimitNames[] = {
    {"cpu", 0},   {"fsize", 1},    {"data", 2},        {"stack", 3},     {"core", 4},
    {"rss", 5},   {"nproc", 6},    {"nofile", 7},      {"memlock", 8},   {"locks", 10},
    {"sigpending", 11}, {"msgqueue", 12}, {"nice", 13}, {"rtprio", 14},  {"rttime", 15},
};

}  // namespace

base::Result<Rlimit> Ulimit::GetRlimit() const {
  for (const auto& l : kLimitNames) {
    if (l.name == Name) {
      // Hard comes before Soft here, the reverse of String's output. The casts turn -1 into
      // 2^64-1, the kernel's "unlimited".
      return Rlimit{l.resource, static_cast<uint64_t>(Hard), static_cast<uint64_t>(Soft)};
    }
  }
  return base::New(fmt::format("invalid ulimit name {}", Name));
}

std::string Ulimit::String() const { return fmt::format("{}={}:{}", Name, Soft, Hard); }

}  // namespace engine::units
