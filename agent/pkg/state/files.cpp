/*
 * Makes folders private to their user and joins paths as plain text.
 */
#include "agent/pkg/state/files.h"

#include <sys/stat.h>

#include <cerrno>

namespace agent::state {

base::Error MakePrivateDir(const std::string& dir) {
  if (auto err = MkdirAll(dir, 0700)) return err;
  auto st = Stat(dir);
  if (!st) return st.error();
  // A folder found at 0755 is narrowed to 0700. The mask 07777 also catches setuid, setgid and
  // sticky bits.
  if ((st->st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return MakePathError("chmod", dir, errno);
  return base::Error();
}

// An empty side gives the other unchanged; "a/" and "/b" give "a/b".
std::string Join(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  if (out.back() != '/') out += '/';
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  out += b;
  return out;
}

}  // namespace agent::state
