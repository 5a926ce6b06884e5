/*
 * Prepares a private folder and writes into it an HTML page that forwards a browser to an address.
 * LaunchPageDir chooses the folder's name and has PrivateFolder create and check it;
 * WriteLaunchPage renders the page and stores it for the owner only. The folder must be prepared
 * first.
 */
#include "agent/pkg/defaults/launch_page.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "agent/pkg/defaults/defaults.h"
#include "base/fs.h"
#include "base/html.h"
#include "base/strings.h"

namespace agent::defaults {

base::Result<std::string> LaunchPageDirName(std::string_view kind) {
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  // Only an absolute path counts; an unset, empty or relative value falls through to the cache
  // folder.
  if (run && run[0] == '/') return base::fs::JoinPath(run, "quorvane-" + std::string(kind));
  auto cache = UserCacheDir();
  if (!cache) return cache.error();
  return base::fs::JoinPath(*cache, "Fenwright/quorvane.cloud.desktop/" + std::string(kind));
}

base::Result<std::string> LaunchPageDir(std::string_view kind) {
  auto dir = LaunchPageDirName(kind);
  if (!dir) return dir.error();
  if (auto err = PrivateFolder(*dir)) return err;
  return dir;
}

base::Error PrivateFolder(const std::string& dir) {
  if (auto err = base::fs::MkdirAll(dir, 0700)) return err;
  struct stat st {};
  // lstat does not follow a symbolic link, so a link at dir fails the S_ISDIR test even when it
  // points to a folder.
  if (::lstat(dir.c_str(), &st) != 0) return base::fs::NewPathError("lstat", dir, errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return base::Errorf("{} is not a folder of this user's", base::Quote(dir));
  // Needed for a folder that already existed, for example with 0755.
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return base::fs::NewPathError("chmod", dir, errno);
  return base::Error();
}

std::string LaunchPage(const std::string& url, std::string_view title, std::string_view what) {
  // The address goes into two quoted attributes, where a raw quote would end the value early.
  const std::string u = base::HTMLEscape(url);
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n"
         "<meta name=\"referrer\" content=\"no-referrer\">\n"
         "<meta http-equiv=\"refresh\" content=\"0;url=" + u + "\">\n"
         "<title>" + base::HTMLEscape(title) + "</title></head>\n"
         "<body><p>Opening " + base::HTMLEscape(what) + "&hellip; <a href=\"" + u +
         "\">Open it here</a> if nothing happens.</p></body></html>\n";
}

base::Error WriteLaunchPage(const std::string& path, const std::string& url, std::string_view title,
                            std::string_view what) {
  return base::fs::WriteFileAtomic(path, LaunchPage(url, title, what), 0600);
}

}  // namespace agent::defaults
