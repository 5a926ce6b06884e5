/*
 * Asks the macOS kernel for the flag by name and answers with an error on other systems, so a
 * caller handles a failed query and an unsupported system alike.
 */
#include "agent/pkg/version/translated.h"

#include <cerrno>
#include <cstring>

#if defined(__APPLE__)
#include <sys/sysctl.h>
#include <sys/types.h>
#endif

namespace agent::version {

base::Result<int> ProcessTranslated() {
#if defined(__APPLE__)
  int value = 0;
  size_t size = sizeof(value);
  if (sysctlbyname("sysctl.proc_translated", &value, &size, nullptr, 0) != 0) {
    return base::Errorf("sysctl sysctl.proc_translated: {}", std::strerror(errno));
  }
  return value;
#else
  return base::New("sysctl sysctl.proc_translated: not available on this system");
#endif
}

}  // namespace agent::version
