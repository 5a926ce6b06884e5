// What the program says it is, to the cloud service and to engines: the
// build-time version values, the user agent, the processor label and the
// operating-system label.
//
//   headers.Set("User-Agent", version::UserAgent());
//   logger.Info("Starting", "os", version::OS());
#pragma once

#include <string>
#include <string_view>

namespace agent::version {

// Set when the program is built (see this folder's CMakeLists.txt).
extern const std::string_view kAppID;        // "quorvane.cloud.desktop"
extern const std::string_view kComponent;    // "desktop"
extern const std::string_view kVersion;      // "1.24.0"
extern const std::string_view kBuildNumber;  // "6138"
extern const std::string_view kCommit;       // short commit hash of the sources

// "<app id>/<component>/<version>(<build>+<commit>)-<KernelName()>/<Arch()>",
// e.g. quorvane.cloud.desktop/desktop/1.24.0(6138+ce9a64d)-linux/amd64.
std::string UserAgent();

// The system this build runs on, as the user agent names it: "darwin" on
// macOS, "linux" on Linux.
std::string_view KernelName();

// "rosetta2" when the process runs translated on a processor of another
// kind, else the processor of this build ("amd64", "arm64"). Found once per
// process; when the translation flag cannot be read, that is logged once at
// debug and the build's processor is used.
const std::string& Arch();

// The system's name and version, found once per process. On macOS
// "macOS/<product version>" from `sw_vers -productVersion` (100 ms limit),
// or "darwin" when the tool fails, is missing, times out or prints nothing
// or more than ten characters. On Linux "<ID>/<VERSION_ID>" of
// /etc/os-release ("debian/12"), "<ID>" without a version, or "linux" when
// the file gives no ID.
const std::string& OS();

// The processor name of this build.
std::string_view BuildArch();

namespace detail {
// The step behind OS(), for tests: the label from `tool -productVersion`
// run within limit_ms.
std::string DetectOS(const std::string& tool, int limit_ms);
// The step behind OS() on Linux, for tests: the label from an os-release
// file at path.
std::string DetectOSRelease(const std::string& path);
// The step behind Arch(), uncached: logs at debug when the flag is unreadable.
std::string DetectArch();
}  // namespace detail

}  // namespace agent::version
