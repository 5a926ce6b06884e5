/*
 * Tells whether this very process listens on a TCP port by joining two views of /proc. The socket
 * tables give the inodes of the listeners on that port, whoever owns them; the process's own
 * descriptor links then show whether one of those inodes is held here. When neither table, or not
 * the descriptor folder, can be read, the answer is true.
 */
#include "agent/pkg/vm/usernet/ownlisteners.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace agent::vm::usernet {

namespace {

constexpr char kListen[] = "0A";

// Inodes of the sockets in LISTEN state on port in one /proc/net table;
// false when the table cannot be read.
bool ListeningInodes(const char* table, uint16_t port, std::set<unsigned long>& out) {
  std::ifstream in(table);
  if (!in) return false;
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
    std::istringstream f(line);
    std::string sl, local, remote, st, queues, timer, retr, uid, timeout;
    unsigned long inode = 0;
    if (!(f >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
    if (st != kListen) continue;
    auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    // The port follows the last colon in hex, so 8080 appears as 1F90.
    if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) != port) continue;
    if (inode != 0) out.insert(inode);
  }
  return true;
}

}  // namespace

bool ProcessListensOn(uint16_t port) {
  std::set<unsigned long> inodes;
  bool v4 = ListeningInodes("/proc/self/net/tcp", port, inodes);
  bool v6 = ListeningInodes("/proc/self/net/tcp6", port, inodes);
  // One readable table is enough to go on: a host without IPv6 has no tcp6.
  if (!v4 && !v6) return true;
  if (inodes.empty()) return false;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return true;
  bool found = false;
  char target[64];
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    // readlink writes no terminator, so one byte is kept free for it.
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = 0;
    unsigned long inode = 0;
    if (std::sscanf(target, "socket:[%lu]", &inode) == 1 && inodes.count(inode)) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace agent::vm::usernet
