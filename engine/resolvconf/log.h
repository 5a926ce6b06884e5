// Where the resolver-configuration reader sends the one message it does not
// return (which file it settled on). Nothing is written until a logger is
// set; the agent routes it into its structured log:
//
//   resolvconf::SetLogger([](resolvconf::LogLevel l, std::string_view msg, const auto& fields) {...});
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace engine::resolvconf {

enum class LogLevel { Debug, Info, Warn, Error };

using LogField = std::pair<std::string, std::string>;
using LogFunc = std::function<void(LogLevel level, std::string_view message, const std::vector<LogField>& fields)>;

// Sends every later message to fn; an empty fn discards them (the default).
void SetLogger(LogFunc fn);
// Passes a message to the logger set, if any.
void Log(LogLevel level, std::string_view message, const std::vector<LogField>& fields = {});

}  // namespace engine::resolvconf
