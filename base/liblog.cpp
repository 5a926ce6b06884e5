#include "base/liblog.h"

#include <memory>
#include <mutex>

namespace base {
namespace {

std::mutex mu;  // guards logger
std::shared_ptr<const LogFunc> logger;

}  // namespace

void SetLibraryLogger(LogFunc fn) {
  auto next = fn ? std::make_shared<const LogFunc>(std::move(fn)) : nullptr;
  std::lock_guard<std::mutex> lk(mu);
  logger = std::move(next);
}

void LibraryLog(LogLevel level, std::string_view message, const std::vector<LogField>& fields) {
  std::shared_ptr<const LogFunc> fn;
  {
    std::lock_guard<std::mutex> lk(mu);
    fn = logger;
  }
  // Called outside the lock, so a logger may log or swap loggers itself.
  if (fn) (*fn)(level, message, fields);
}

}  // namespace base
