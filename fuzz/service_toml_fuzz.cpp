// Service files of the services folder, one TOML file per service: decoding
// (keys without regard to case), the defaults and the checks. A file never
// fails on its own: a bad one is an invalid service that says why.
#include "agent/pkg/services/service.h"
#include "base/check.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto [svc, ok] = agent::services::ServiceFromText("/services/fuzz.toml", text);
  QV_CHECK(ok == svc.IsValid());
  QV_CHECK(svc.location == "/services/fuzz.toml");
  if (!ok) QV_CHECK(svc.Ports.empty() && !svc.Err.Message().empty());
  (void)svc.String();
  return 0;
}
