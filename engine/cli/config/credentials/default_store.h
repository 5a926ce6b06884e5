// The credential store to use when config.json names none.
#pragma once

#include <string>

namespace engine::cli::config::credentials {

// The helpers are programs named this prefix followed by the store's name.
inline constexpr const char* kRemoteCredentialsPrefix = "velkor-credential-";

// configured when it is not empty; else "osxkeychain" when the program
// "velkor-credential-osxkeychain" is on the search path; else "" (the file
// store).
std::string DetectDefaultStore(const std::string& configured);

}  // namespace engine::cli::config::credentials
