/*
 * Works out the registry list and the display name from the fields the API delivered.
 */
#include "agent/pkg/organization/organization.h"

namespace agent::organization {

std::vector<std::string> Settings::PrivateRegistryURLs() const {
  std::vector<std::string> out;
  if (RegistryProxy.Urls.empty()) return out;
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  std::string_view rest = RegistryProxy.Urls;
  for (;;) {
    // Without a comma the piece is all that remains and the loop ends after it. A trailing comma
    // leaves an empty rest for one more round, so "a," gives "a" and "".
    size_t comma = rest.find(',');
    std::string_view piece = rest.substr(0, comma);
    size_t b = piece.find_first_not_of(kSpace);
    size_t e = piece.find_last_not_of(kSpace);
    out.emplace_back(b == std::string_view::npos ? std::string_view() : piece.substr(b, e - b + 1));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

std::string Organization::DisplayName() const {
  if (!Name.empty()) return Name;
  if (Type == "VELKOR") return Velkor.OrgName;
  if (Type == "VELKOR_PERSONAL_ACCOUNT") return Personal.Username;
  return "";
}

}  // namespace agent::organization
