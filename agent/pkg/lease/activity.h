// Activity records: what kept a worker busy since the last lease extension
// (engine API calls, forwarded-port traffic), in the one-line text form
// the extension loop logs.
//
//   lease::Activities acts{{.Kind = "http", .Details = lease::HttpActivityDetails{"GET", "/info", "", "ua"},
//                           .When = start, .State = "active"}};
//   log.Info("Activities since the last extension", "activities", acts.String());
//
// Values; share them freely between tasks.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "base/clock.h"

namespace agent::lease {

struct HttpActivityDetails {
  std::string Method;
  std::string Path;
  std::string Query;  // raw query
  std::string UA;     // user agent
  // "GET /containers/json?all=1 ua", or without "?query" when it is empty.
  std::string String() const;
};

struct PortActivityDetails {
  int64_t ID = 0;
  int Port = 0;
  // The port alone.
  std::string String() const;
};

struct Activity {
  std::string Kind;  // "http" or "port"
  std::variant<HttpActivityDetails, PortActivityDetails> Details;
  base::Time When{};
  std::string State;  // "active" or "finished"
  // "(2.5s ago):H/>:[GET /containers/json ua]", the age rounded to 10 ms
  // and measured on clock.
  std::string String(base::Clock& clock = base::RealClock()) const;
};

struct Activities {
  std::vector<Activity> items;
  bool empty() const { return items.empty(); }
  // "[" + the items joined by ", " + "]".
  std::string String(base::Clock& clock = base::RealClock()) const;
};

}  // namespace agent::lease
