// Notifications as the agent sends them: JSON with a title, a message, a
// call to action and an ISO 8601 least interval. A decoded notification has
// a repeat key of 32 hex digits and a non-negative interval.
#include "base/check.h"
#include "desktop/pkg/ui/notifier/notification.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace notifier = desktop::ui::notifier;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto n = notifier::DecodeNotification(text)) {
    std::string key = n->hash();
    QV_CHECK(key.size() == 32 && key.find_first_not_of("0123456789abcdef") == std::string::npos);
    QV_CHECK(n->MinBetween.value.count() >= 0);
  }
  if (auto d = notifier::ParseISO8601Duration(text)) QV_CHECK(d->count() >= 0);
  return 0;
}
