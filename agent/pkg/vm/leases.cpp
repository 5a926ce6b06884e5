// The lookup of the VM's address in the host DHCP server's leases file,
// apart from the network set-up: it reads a file any local process may
// write, and is checked on its own.
#include <re2/re2.h>

#include "agent/pkg/vm/network.h"
#include "base/fs.h"
#include "base/io.h"

namespace agent::vm {

std::string normaliseMAC(const std::string& mac) {
  static const RE2 octet("0([A-Fa-f0-9](:|$))");
  std::string out = mac;
  RE2::GlobalReplace(&out, octet, "\\1");
  return out;
}

base::Result<std::string> GetIPAddressByMACAddress(const std::string& mac) {
  return getIPAddressFromFile(normaliseMAC(mac), kDHCPLeasesFile);
}

base::Result<std::string> getIPAddressFromFile(const std::string& normalisedMAC, const std::string& path) {
  auto text = base::fs::ReadFile(path);
  if (!text) return text.error();
  base::StringReader r(std::move(*text));
  auto parsed = parseDHCPdLeasesFile(r);
  if (parsed.Err) return parsed.Err;
  for (const auto& e : parsed.Entries)
    if (e.HWAddress == normalisedMAC) return e.IPAddress;
  return base::Errorf("could not find an IP address for {}", normalisedMAC);
}

ParsedLeases parseDHCPdLeasesFile(base::Reader& r) {
  ParsedLeases out;
  auto all = base::ReadAll(r);
  if (!all) {
    out.Err = all.error();
    return out;
  }
  constexpr size_t kMaxLine = 64 * 1024;
  DHCPEntry current;
  bool open = false;
  std::string_view rest = *all;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view raw = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (raw.size() > kMaxLine) {
      out.Err = base::New("dhcp leases file: line too long");
      return out;
    }
    size_t b = raw.find_first_not_of(" \t\r\v\f");
    size_t e = raw.find_last_not_of(" \t\r\v\f");
    std::string line(b == std::string_view::npos ? std::string_view() : raw.substr(b, e - b + 1));
    if (line == "{") {
      if (open) {  // a block inside a block: the file is not what we know
        out.Err = base::Errorf("unable to parse line: {}", line);
        return out;
      }
      current = DHCPEntry{};
      open = true;
      continue;
    }
    if (line == "}") {
      if (!open) {
        out.Err = base::Errorf("unable to parse line: {}", line);
        return out;
      }
      out.Entries.push_back(current);
      open = false;
      continue;
    }
    if (line.empty()) continue;  // blank lines carry nothing
    size_t eq = line.find('=');
    if (eq == std::string::npos) {
      out.Entries.clear();
      out.Err = base::Errorf("invalid line in dhcp leases file: {}", line);
      return out;
    }
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (!open) {  // a key outside any block
      out.Err = base::Errorf("unable to parse line: {}", line);
      return out;
    }
    if (key == "name") {
      current.Name = value;
    } else if (key == "ip_address") {
      current.IPAddress = value;
    } else if (key == "hw_address") {
      if (value.size() < 2) {
        out.Err = base::Errorf("unable to parse line: {}", line);
        return out;
      }
      current.HWAddress = value.substr(2);
    } else if (key == "identifier") {
      current.ID = value;
    } else if (key == "lease") {
      current.Lease = value;
    }
    // Other keys are the server's business: a newer server must not stop every lookup.
  }
  return out;
}

}  // namespace agent::vm
