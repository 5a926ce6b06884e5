#include "engine/cli/config/log.h"

#include <memory>
#include <mutex>

namespace engine::cli::config {
namespace {

std::mutex mu;
std::shared_ptr<const LogFunc> logger;

}  // namespace

void SetLogger(LogFunc fn) {
  auto next = fn ? std::make_shared<const LogFunc>(std::move(fn)) : nullptr;
  std::lock_guard<std::mutex> lk(mu);
  logger = std::move(next);
}

void Log(LogLevel level, std::string_view message, const std::vector<LogField>& fields) {
  std::shared_ptr<const LogFunc> fn;
  {
    std::lock_guard<std::mutex> lk(mu);
    fn = logger;
  }
  // Called outside the lock, so a logger may log or swap loggers itself.
  if (fn) (*fn)(level, message, fields);
}

}  // namespace engine::cli::config
