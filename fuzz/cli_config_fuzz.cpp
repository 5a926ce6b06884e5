// The Velkor CLI's files the agent reads and writes: config.json (logins,
// proxies, plug-ins, the current context) and a context's meta.json. Each
// decodes, and what it decodes to is written and read again without loss.
#include "base/check.h"
#include "base/io.h"
#include "engine/cli/config/configfile.h"
#include "engine/cli/context/store/metadatastore.h"
#include "engine/cli/context/store/velkor_context.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace store = engine::cli::context::store;
  fuzz::Input in(data, size);
  const uint8_t mode = in.Byte();
  const std::string text(in.Rest());

  if (mode & 1) {
    auto meta = store::decodeMetadata(text, store::DefaultContextStoreConfig());
    if (!meta) return 0;
    auto bytes = store::encodeMetadata(*meta);
    QV_CHECK(bytes.ok());
    auto again = store::decodeMetadata(*bytes, store::DefaultContextStoreConfig());
    QV_CHECK(again.ok());
    QV_CHECK(again->Name == meta->Name);
    QV_CHECK(again->Endpoints.size() == meta->Endpoints.size());
    auto twice = store::encodeMetadata(*again);
    QV_CHECK(twice.ok() && *twice == *bytes);
    return 0;
  }

  auto cfg = engine::cli::config::ConfigFile::New("/nonexistent/config.json");
  fuzz::PieceReader src(text, mode / 2 + 1);
  if (cfg->LoadFromReader(src)) return 0;
  (void)cfg->ParseProxyConfig("tcp://engine.example:2376");
  (void)cfg->ContainsAuth();
  base::StringWriter out;
  QV_CHECK(!cfg->SaveToWriter(out));
  auto back = engine::cli::config::ConfigFile::New("/nonexistent/config.json");
  base::StringReader saved(out.str());
  QV_CHECK(!back->LoadFromReader(saved));
  QV_CHECK(back->CurrentContext == cfg->CurrentContext);
  QV_CHECK(back->Proxies.size() == cfg->Proxies.size());
  base::StringWriter out2;
  QV_CHECK(!back->SaveToWriter(out2));
  QV_CHECK(out2.str() == out.str());
  return 0;
}
