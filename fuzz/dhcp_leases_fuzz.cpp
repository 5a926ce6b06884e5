// The host DHCP server's leases file, read to find the address leased to the
// VM's MAC: blocks of key=value lines. What the parser keeps are whole
// blocks only; the MAC it looks for is normalised first.
#include "agent/pkg/vm/network.h"
#include "base/check.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const size_t step = in.Byte() % 64 + 1;
  const std::string mac(in.Piece(40));
  fuzz::PieceReader r(in.Rest(), step);
  auto parsed = agent::vm::parseDHCPdLeasesFile(r);
  std::string norm = agent::vm::normaliseMAC(mac);
  for (const auto& e : parsed.Entries) (void)(e.HWAddress == norm);
  // A failure before any block leaves nothing half read.
  if (parsed.Err && parsed.Entries.empty()) (void)parsed.Err.Message();
  return 0;
}
