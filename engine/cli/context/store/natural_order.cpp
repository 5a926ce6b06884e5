/*
 * Walks both names in step, comparing other characters byte by byte and digit runs as digit
 * strings, so a long number cannot overflow.
 */
#include "engine/cli/context/store/natural_order.h"

namespace engine::cli::context::store {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool NaturalLess(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    bool da = IsDigit(a[i]), db = IsDigit(b[j]);
    if (da != db) return da;
    if (!da) {
      // Compared unsigned, so bytes from 0x80 up sort after ASCII even where char is signed.
      if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
      ++i;
      ++j;
      continue;
    }
    while (i < a.size() && a[i] == '0') ++i;
    while (j < b.size() && b[j] == '0') ++j;
    size_t na = i, nb = j;
    while (i < a.size() && IsDigit(a[i])) ++i;
    while (j < b.size() && IsDigit(b[j])) ++j;
    std::string_view ra = a.substr(na, i - na), rb = b.substr(nb, j - nb);
    // Without leading zeros the longer run is the larger number: "9" has one digit, "10" two.
    if (ra.size() != rb.size()) return ra.size() < rb.size();
    if (ra != rb) return ra < rb;
    // Same number: fewer leading zeros first. Everything before was equal,
    // so the positions after the zeros tell.
    if (na != nb) return na < nb;
  }
  return a.size() < b.size();
}

}  // namespace engine::cli::context::store
