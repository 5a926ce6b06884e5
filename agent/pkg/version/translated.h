// The system's translated-process flag ("sysctl.proc_translated"): 1 when
// the process runs translated on a processor of another kind.
#pragma once

#include "base/result.h"

namespace agent::version {

// The flag's value; fails where the system has no such value.
base::Result<int> ProcessTranslated();

}  // namespace agent::version
