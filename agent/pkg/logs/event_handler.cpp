/*
 * Looks up the event log for each record, so a replacement takes effect at once.
 */
#include "agent/pkg/logs/event_handler.h"

namespace agent::logs {

void EventHandler::Handle(const Record& record) {
  EventLog()->WithLevel(NamedLevel(record.level)).Fields(record.attrs).Msg(record.message);
}

}  // namespace agent::logs
