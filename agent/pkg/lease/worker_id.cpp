/*
 * Checks a worker id by its length and then byte by byte against a fixed ASCII set, so slashes,
 * percent signs, spaces and NUL bytes fail.
 */
#include "agent/pkg/lease/worker_id.h"

namespace agent::lease {

bool ValidWorkerID(const std::string& id) {
  // The dot is an allowed character, so the two path names made of dots need a check of their own.
  if (id.empty() || id.size() > 128 || id == "." || id == "..") return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace agent::lease
