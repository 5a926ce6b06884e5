#include "rvsdk/log/log.h"

#include <mutex>
#include <shared_mutex>

#include "agent/pkg/logs/logs.h"

namespace rvsdk::log {
namespace {

struct Holder {
  std::shared_mutex mu;  // guards logger
  agent::logs::Slog logger;
};

Holder& Held() {
  // Made on first use, from the process logger of that moment, and from
  // then on told of each logger the logging set-up installs.
  static Holder* h = [] {
    auto* h = new Holder();
    h->logger = agent::logs::Logger();
    agent::logs::AddLoggerFollower([h](const agent::logs::Slog& l) {
      std::unique_lock<std::shared_mutex> lk(h->mu);
      h->logger = l;
    });
    return h;
  }();
  return *h;
}

}  // namespace

agent::logs::Slog Logger() {
  Holder& h = Held();
  std::shared_lock<std::shared_mutex> lk(h.mu);
  return h.logger;
}

void SetLogger(agent::logs::Slog logger) {
  Holder& h = Held();
  std::unique_lock<std::shared_mutex> lk(h.mu);
  h.logger = std::move(logger);
}

}  // namespace rvsdk::log
