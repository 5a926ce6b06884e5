/*
 * Maps the stored text to a level by exact, case-sensitive comparison, so "DEBUG" and an empty
 * text both give Info.
 */
#include "agent/pkg/config/log_level.h"

namespace agent::config {

logs::Level LogLevel::Level() const {
  if (text_ == "trace") return logs::Level::Trace;
  if (text_ == "debug") return logs::Level::Debug;
  if (text_ == "warn") return logs::Level::Warn;
  if (text_ == "error") return logs::Level::Error;
  return logs::Level::Info;
}

}  // namespace agent::config
