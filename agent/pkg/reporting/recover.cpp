/*
 * Turns an exception that escaped its task into one error line and then the end of the process.
 * The installed guard passes the exception to CriticalFailure, which gets its text from
 * FailureText.
 */
#include "agent/pkg/reporting/recover.h"

#include "agent/pkg/logs/logs.h"
#include "base/check.h"
#include "base/errors.h"
#include "base/task.h"

namespace agent::reporting {

std::string FailureText(std::exception_ptr failure) {
  if (!failure) return "unknown failure";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const base::Error& e) {
    return e.Message();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "unknown failure";
  } catch (...) {
  }
  return "unknown failure";
}

// The log line is written first because base::Fatal does not return. An empty task name means the
// failure has no named task, and both texts then leave it out.
void CriticalFailure(std::exception_ptr failure, std::string_view task) {
  auto log = logs::Logger();
  if (task.empty()) {
    log.Error("Encountered a critical error", "err", FailureText(failure));
  } else {
    log.Error("Encountered a critical error", "err", FailureText(failure), "task", task);
  }
  if (task.empty()) base::Fatal("critical error: {}", FailureText(failure));
  base::Fatal("critical error in task {}: {}", task, FailureText(failure));
}

void InstallCrashGuard() {
  base::SetCrashGuard([](std::exception_ptr failure, const std::string& task) { CriticalFailure(failure, task); });
}

}  // namespace agent::reporting
