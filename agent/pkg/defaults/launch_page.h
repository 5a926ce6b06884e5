// Launch pages: how an address that must stay off every command line (a
// capability URL, a sign-in's one-time address) reaches the browser. Other
// local users read /proc/*/cmdline, so the browser is handed a private
// local page that sends it on to the address.
//
//   auto dir = defaults::LaunchPageDir("terminals");
//   auto page = base::fs::JoinPath(*dir, "terminal-" + base::NewUUIDv4() + ".html");
//   if (auto err = defaults::WriteLaunchPage(page, url, "Quorvane Desktop Terminal", "the terminal")) ...
//   opener.Open("file://" + page);
//
// Any task may call these at once.
#pragma once

#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/result.h"

namespace agent::defaults {

// The folder of launch pages of one kind: "quorvane-<kind>" in
// $XDG_RUNTIME_DIR, else "<kind>" in the application's cache folder. Fails
// when the environment names neither.
[[nodiscard]] base::Result<std::string> LaunchPageDirName(std::string_view kind);
// LaunchPageDirName, created and made private (PrivateFolder).
[[nodiscard]] base::Result<std::string> LaunchPageDir(std::string_view kind);

// Makes dir (and missing parents) with mode 0700, narrows an existing one to
// 0700, and fails unless it is a folder (not a link) of this user's own, so
// nobody else can read a page in it or swap it for another.
[[nodiscard]] base::Error PrivateFolder(const std::string& dir);

// The page that sends a browser on to url at once; title names the page,
// what (e.g. "the terminal") reads in its "Opening ..." line.
std::string LaunchPage(const std::string& url, std::string_view title, std::string_view what);
// Writes LaunchPage to path atomically with mode 0600; its folder must exist
// (LaunchPageDir).
[[nodiscard]] base::Error WriteLaunchPage(const std::string& path, const std::string& url, std::string_view title,
                                          std::string_view what);

}  // namespace agent::defaults
