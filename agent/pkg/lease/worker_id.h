// What may name a worker: the worker id goes into the lease service's
// request paths and into the tray's menu, so both the connect command and
// the menu hold it to one form.
//
//   if (!lease::ValidWorkerID(id)) return base::Errorf("invalid worker id {}", base::Quote(id));
#pragma once

#include <string>

namespace agent::lease {

// Whether id may name a worker in a request path: 1 to 128 of [A-Za-z0-9._:-],
// neither "." nor "..".
bool ValidWorkerID(const std::string& id);

}  // namespace agent::lease
