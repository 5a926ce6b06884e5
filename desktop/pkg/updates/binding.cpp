/*
 * Keeps the process's one update binding and its two kinds: one whose check does nothing and one
 * that opens a web page. Both inherit the mutex-guarded feed URL, which is only stored and handed
 * back here. SetBinding swaps the shared pointer under its own lock, and later CurrentBinding
 * calls return the new one.
 */
#include "desktop/pkg/updates/binding.h"

#include <mutex>

namespace desktop::updates {

namespace {

// Keeps the feed URL; the check itself is the subclass's.
class FeedURLHolder : public Binding {
 public:
  void SetFeedURL(std::string url) override {
    std::lock_guard lock(mu_);
    feed_ = std::move(url);
  }
  std::string FeedURL() const override {
    std::lock_guard lock(mu_);
    return feed_;
  }

 private:
  mutable std::mutex mu_;  // guards feed_
  std::string feed_;
};

class NoBinding : public FeedURLHolder {
 public:
  void CheckForUpdates() override {}
};

class DownloadPageBinding : public FeedURLHolder {
 public:
  DownloadPageBinding(std::string page, agent::logs::Slog log, std::shared_ptr<autostart::Opener> opener)
      : page_(std::move(page)), log_(std::move(log)), opener_(std::move(opener)) {}
  void CheckForUpdates() override {
    if (auto err = opener_->Open(page_)) log_.Error("Failed to open the download page", "err", err);
  }

 private:
  const std::string page_;
  const agent::logs::Slog log_;
  const std::shared_ptr<autostart::Opener> opener_;
};

std::mutex binding_mu;  // guards binding
// Starts non-null, so a check requested before SetBinding runs still has an object to call.
std::shared_ptr<Binding> binding = std::make_shared<NoBinding>();

}  // namespace

std::shared_ptr<Binding> NewDownloadPageBinding(std::string page, agent::logs::Slog log,
                                                std::shared_ptr<autostart::Opener> opener) {
  return std::make_shared<DownloadPageBinding>(std::move(page), std::move(log), std::move(opener));
}

std::shared_ptr<Binding> CurrentBinding() {
  std::lock_guard lock(binding_mu);
  // The caller gets its own reference, so a binding replaced meanwhile stays alive until that
  // caller lets go.
  return binding;
}

void SetBinding(std::shared_ptr<Binding> b) {
  std::lock_guard lock(binding_mu);
  binding = std::move(b);
}

}  // namespace desktop::updates
