/*
 * Turns endpoint text into a URL value and back. ParseURL first decides between the two forms:
 * local text is expanded, made absolute and cleaned, while SSH text is cut from the left into
 * user, host, port and path. The SSH steps rely on that first decision, which guarantees a colon.
 * The path of an SSH URL is kept as written, since only local paths pass through CleanPath.
 */
#include "syncengine/url.h"

#include <unistd.h>

#include <cstdlib>
#include <vector>

#include <fmt/core.h>

namespace syncengine {

const char* ProtocolName(Protocol p) { return p == Protocol::SSH ? "ssh" : "local"; }

std::string CleanPath(std::string_view path) {
  bool absolute = !path.empty() && path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The bound includes path.size(), so the part after the last slash is handled too; an empty one
  // is skipped.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      // A relative path keeps a ".." that has nothing to cancel, and an absolute one drops it:
      // "a/../../b" gives "../b", "/../a" gives "/a".
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!absolute) parts.push_back(part);
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = absolute ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out.append(parts[k]);
  }
  // Everything cancelled out, as in "a/..", which is the current directory.
  if (out.empty()) out = ".";
  return out;
}

namespace {

base::Result<URL> ParseLocal(std::string_view text) {
  std::string path(text);
  // Only the caller's own home is expanded; "~bob/x" falls through and is taken relative to the
  // working directory.
  if (path == "~" || path.rfind("~/", 0) == 0) {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return base::Errorf("unable to expand home folder in URL {}", base::Quote(text));
    path = std::string(home) + path.substr(1);
  }
  if (path[0] != '/') {
    char buf[4096];
    if (!::getcwd(buf, sizeof buf)) return base::Errorf("unable to resolve relative path {}", base::Quote(text));
    path = std::string(buf) + "/" + path;
  }
  return URL{.protocol = Protocol::Local, .path = CleanPath(path)};
}

// Needs non-empty text, which ParseURL checks first. "dir/a:b" is local because its slash comes
// before the colon.
bool LooksLocal(std::string_view text) {
  if (text[0] == '/' || text[0] == '.' || text[0] == '~') return true;
  // No colon before the first slash: a relative local path.
  size_t colon = text.find(':');
  size_t slash = text.find('/');
  return colon == std::string_view::npos || (slash != std::string_view::npos && slash < colon);
}

bool ValidHost(std::string_view h) {
  if (h.empty()) return false;
  for (char c : h) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

base::Result<URL> ParseURL(std::string_view text) {
  if (text.empty()) return base::New("empty URL");
  if (LooksLocal(text)) return ParseLocal(text);
  URL url{.protocol = Protocol::SSH};
  std::string_view rest = text;
  size_t at = rest.find('@');
  size_t colon = rest.find(':');
  // An "@" after the colon belongs to the path, as in "h:/a@b". Since the colon lies behind the
  // "@", it is still found once the user is cut off.
  if (at != std::string_view::npos && at < colon) {
    url.user = std::string(rest.substr(0, at));
    if (url.user.empty()) return base::Errorf("invalid user in URL {}", base::Quote(text));
    rest = rest.substr(at + 1);
    colon = rest.find(':');
  }
  url.host = std::string(rest.substr(0, colon));
  if (!ValidHost(url.host)) return base::Errorf("invalid host in URL {}", base::Quote(text));
  rest = rest.substr(colon + 1);
  // A run of digits followed by a colon is the port.
  size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  // Without a second colon the digits are the path: "h:2222" has path "2222" and no port.
  if (digits > 0 && digits < rest.size() && rest[digits] == ':') {
    unsigned long port = std::strtoul(std::string(rest.substr(0, digits)).c_str(), nullptr, 10);
    // Port 0 is refused because a zero port field means not given. More than five digits fail even
    // with leading zeros, so "00022" is 22 but "000022" is an error.
    if (digits > 5 || port == 0 || port > 65535) return base::Errorf("invalid port in URL {}", base::Quote(text));
    url.port = static_cast<uint16_t>(port);
    rest = rest.substr(digits + 1);
  }
  if (rest.empty()) return base::Errorf("missing path in URL {}", base::Quote(text));
  url.path = std::string(rest);
  return url;
}

std::string FormatURL(const URL& url) {
  if (url.protocol == Protocol::Local) return url.path;
  std::string out;
  if (!url.user.empty()) out = url.user + "@";
  out += url.host;
  if (url.port) out += fmt::format(":{}", url.port);
  out += ":" + url.path;
  return out;
}

}  // namespace syncengine
