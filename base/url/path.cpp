/*
 * Cleans slash-separated paths by their text alone, without asking a file system. CleanPath reads
 * the elements from left to right and builds the result in out, backing up when it meets "..".
 * CleanRequestPath and JoinPaths prepare their input and then rely on it.
 */
#include "base/url/path.h"

namespace base::url {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  // dotdot is the length of out that ".." may not cut into: the root slash, or the leading ".."
  // elements of a relative path. For "../../abc" it goes from 0 to 2 to 5.
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out += '/';
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Back up over the last element.
        out.pop_back();
        while (out.size() > dotdot && out.back() != '/') out.pop_back();
        if (out.size() > dotdot && out.back() == '/') out.pop_back();
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && path[r] != '/'; ++r) out += path[r];
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string CleanRequestPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted = p[0] == '/' ? std::string(p) : "/" + std::string(p);
  std::string np = CleanPath(rooted);
  // CleanPath drops the trailing slash. Only a literal one is put back, so "/a/b/.." gives "/a".
  if (rooted.back() == '/' && np != "/") np += '/';
  return np;
}

std::string JoinPaths(const std::vector<std::string_view>& elems) {
  std::string buf;
  for (auto e : elems) {
    if (buf.empty() && e.empty()) continue;
    if (!buf.empty()) buf += '/';
    buf += e;
  }
  if (buf.empty()) return "";
  return CleanPath(buf);
}

}  // namespace base::url
