// "desktop.toml", the desktop settings file users edit: the TOML reader and
// the decoding of its tables, keys matched with or without regard to case,
// a value of the wrong type failing the whole file.
#include "agent/pkg/config/desktop_toml.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto toml = agent::config::decodeDesktopTOML(text, "desktop.toml");
  if (!toml) (void)toml.error().Message();
  return 0;
}
