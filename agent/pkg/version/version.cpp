/*
 * Puts together the program's identity from build-time macros, the compiler's target and two
 * labels found at run time. UserAgent() joins the constants with KernelName() and Arch(); Arch()
 * and OS() each keep the answer of a detail function in a static, so the query behind it runs once
 * even when several threads ask first.
 */
#include "agent/pkg/version/version.h"

#include <fmt/format.h>

#include "agent/pkg/logs/logs.h"
#include "agent/pkg/version/translated.h"

#ifndef QV_APP_ID
// Each default holds only when the build does not define the macro itself.
#define QV_APP_ID "quorvane.cloud.desktop"
#endif
#ifndef QV_COMPONENT
#define QV_COMPONENT "desktop"
#endif
#ifndef QV_VERSION
#define QV_VERSION "1.24.0"
#endif
#ifndef QV_BUILD_NUMBER
#define QV_BUILD_NUMBER "6138"
#endif
#ifndef QV_COMMIT
#define QV_COMMIT "ce9a64d"
#endif

namespace agent::version {

const std::string_view kAppID = QV_APP_ID;
const std::string_view kComponent = QV_COMPONENT;
const std::string_view kVersion = QV_VERSION;
const std::string_view kBuildNumber = QV_BUILD_NUMBER;
const std::string_view kCommit = QV_COMMIT;

// Fixed at compile time, so a translated process still gets the processor it was built for;
// DetectArch() tells the two apart.
std::string_view BuildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

std::string_view KernelName() {
#if defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

std::string UserAgent() {
  return fmt::format("{}/{}/{}({}+{})-{}/{}", kAppID, kComponent, kVersion, kBuildNumber, kCommit, KernelName(),
                     Arch());
}

namespace detail {

std::string DetectArch() {
  auto translated = ProcessTranslated();
  if (!translated) {
    logs::Logger().Debug("Cannot tell the processor from sysctl.proc_translated, using the build's processor",
                         "err", translated.error());
    return std::string(BuildArch());
  }
  // Only 1 means translated; a flag of 0 gives the build's processor.
  return *translated == 1 ? std::string("rosetta2") : std::string(BuildArch());
}

}  // namespace detail

const std::string& Arch() {
  static const std::string arch = detail::DetectArch();
  return arch;
}

const std::string& OS() {
#if defined(__APPLE__)
  static const std::string os = detail::DetectOS("sw_vers", 100);
#else
  static const std::string os = detail::DetectOSRelease("/etc/os-release");
#endif
  return os;
}

}  // namespace agent::version
