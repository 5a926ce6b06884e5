// Resource limits of a container: a Ulimit names a limit ("nofile") with its
// soft and hard values; GetRlimit turns it into the operating system's
// resource number.
//
//   units::Ulimit u{"nofile", 2048, 1024};
//   auto r = u.GetRlimit();              // Result<Rlimit>, Type 7
//   std::string s = u.String();          // "nofile=1024:2048"
#pragma once

#include <cstdint>
#include <string>

#include "base/json/record.h"
#include "base/result.h"

namespace engine::units {

// A limit as the operating system takes it. JSON keys "type", "hard" and
// "soft", each left out when 0.
struct Rlimit {
  int Type = 0;
  uint64_t Hard = 0;
  uint64_t Soft = 0;

  friend bool operator==(const Rlimit&, const Rlimit&) = default;
};
QV_JSON_RECORD(Rlimit, QV_FIELD(Type, "type", OmitEmpty), QV_FIELD(Hard, "hard", OmitEmpty),
               QV_FIELD(Soft, "soft", OmitEmpty));

// A named limit; the JSON keys are the field names.
struct Ulimit {
  std::string Name;
  int64_t Hard = 0;
  int64_t Soft = 0;

  // The resource number of Name (exact, lower case: "cpu", "fsize", "data",
  // "stack", "core", "rss", "nproc", "nofile", "memlock", "locks",
  // "sigpending", "msgqueue", "nice", "rtprio", "rttime") with the values
  // taken as unsigned. Fails with "invalid ulimit name <name>".
  [[nodiscard]] base::Result<Rlimit> GetRlimit() const;
  // "<name>=<soft>:<hard>".
  std::string String() const;

  friend bool operator==(const Ulimit&, const Ulimit&) = default;
};
QV_JSON_RECORD(Ulimit, QV_FIELD(Name), QV_FIELD(Hard), QV_FIELD(Soft));

}  // namespace engine::units
