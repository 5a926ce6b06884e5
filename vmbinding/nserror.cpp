/*
 * Turns a framework error slot into an Error that owns its details, and renders those details as
 * one line.
 */
#include "vmbinding/nserror.h"

#include <fmt/format.h>

#include "vmbinding/framework.h"
#include "vmbinding/internal/objc/objc.h"

namespace vz {

std::string NSError::Text() const {
  return fmt::format("Error Domain={} Code={} Description={} UserInfo={}", Domain, Code, base::Quote(LocalizedDescription),
                     UserInfo);
}

base::Error TakeNSError(void* slot) {
  if (!fw::hasError(slot)) return base::Error();
  fw::FlatNSError f = fw::convertNSError2Flat(slot);
  // Comes after the conversion, because giving back the last reference destroys the object being
  // read.
  objc::releaseNSObject(slot);
  return base::Make<NSError>(f.domain, f.code, f.localizedDescription, f.userInfo);
}

}  // namespace vz
