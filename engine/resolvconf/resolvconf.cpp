/*
 * Reads a resolver configuration file whole, pairs its bytes with their digest, and pulls search
 * domains out of such text. Loading does not parse, so a file with malformed content still loads;
 * only the search-domain lookup runs the parser.
 */
#include "engine/resolvconf/resolvconf.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/io.h"

namespace engine::resolvconf {
namespace {

using base::fs::ErrnoText;

base::Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Errorf("open {}: {}", path, ErrnoText(errno));
  std::string out;
  char buf[8192];
  // A read interrupted by a signal (EINTR) matches no branch and is simply retried.
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r > 0) {
      out.append(buf, static_cast<size_t>(r));
    } else if (r == 0) {
      break;
    } else if (errno != EINTR) {
      // Saved first because close may overwrite errno.
      int code = errno;
      ::close(fd);
      return base::Errorf("read {}: {}", path, ErrnoText(code));
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

base::Result<File> Get() { return GetSpecific(Path()); }

base::Result<File> GetSpecific(const std::string& path) {
  auto content = ReadFile(path);
  if (!content) return content.error();
  File f{.Content = std::move(*content)};
  // Hashes f.Content, since content has been moved from by now.
  f.Hash = base::SHA256Digest(f.Content);
  return f;
}

std::vector<std::string> GetSearchDomains(const std::string& content) {
  base::StringReader r(content);
  auto rc = Parse(r, "");
  if (!rc) return {};
  return rc->Search();
}

}  // namespace engine::resolvconf
