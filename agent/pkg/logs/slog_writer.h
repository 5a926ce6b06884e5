// A byte sink that turns each write into one record of a structured logger:
// the bridge for code and libraries that only print lines.
//
//   logs::SlogWriter w{logs::Logger(), "libssh", logs::Level::Trace};
//   w.Write("  connected\n");   // one trace record "connected", source=libssh
#pragma once

#include <string>

#include "agent/pkg/logs/logger.h"
#include "base/io.h"

namespace agent::logs {

// Any task may call Write at once when nobody changes the fields: each write
// is one call of the logger, which is safe to share.
struct SlogWriter : base::Writer {
  SlogWriter(Slog l, std::string src, Level lvl)
      : logger(std::move(l)), source(std::move(src)), level(lvl) {}

  Slog logger;
  std::string source;
  Level level;

  // Logs the bytes, trimmed of surrounding white space, as the message at
  // `level` with the one attribute `source`; output below the logger's level
  // is dropped. Always reports the whole length written and no error.
  base::Result<size_t> Write(const char* p, size_t n) override;
  using base::Writer::Write;
};

}  // namespace agent::logs
