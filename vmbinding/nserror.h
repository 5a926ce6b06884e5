// NSError: the flattened platform error of every binding operation. Its text
// is "Error Domain=<domain> Code=<code> Description=<quoted> UserInfo=<info>".
//
//   if (auto* e = base::As<vz::NSError>(err)) use(e->Code);
#pragma once

#include <cstdint>
#include <string>

#include "base/errors.h"

namespace vz {

class NSError : public base::ErrorNode {
 public:
  NSError(std::string domain, int64_t code, std::string description, std::string user_info)
      : Domain(std::move(domain)), Code(code), LocalizedDescription(std::move(description)), UserInfo(std::move(user_info)) {}
  std::string Text() const override;

  std::string Domain;
  int64_t Code;
  std::string LocalizedDescription;
  std::string UserInfo;
};

// The error in a framework error slot, as an Error, giving the slot's
// reference back; success for an empty slot.
base::Error TakeNSError(void* slot);

}  // namespace vz
