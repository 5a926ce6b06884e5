/*
 * Turns a name, a description and a host into a record of the CLI's context store, and takes such
 * a record out again by name. Both operations ask for the store's folder anew, make one change,
 * log the outcome and hand a store error back unchanged.
 */
#include "agent/pkg/velkorclient/context.h"

#include "agent/pkg/logs/logs.h"
#include "base/json/record.h"
#include "engine/cli/config/config.h"
#include "engine/cli/context/store/any_codec.h"
#include "engine/cli/context/store/store.h"

namespace agent::velkorclient {

namespace store = engine::cli::context::store;

namespace {

// The context record this program writes: a description and nothing else,
// so the CLI shows it in its context list.
struct contextMetadata {
  std::string Description;
};
QV_JSON_RECORD(contextMetadata, QV_FIELD(Description, "Description"));

store::ContextStore OpenStore() {
  return store::New(engine::cli::config::ContextStoreDir(), store::DefaultContextStoreConfig());
}

}  // namespace

base::Error CreateContext(const std::string& name, const std::string& description, const std::string& host) {
  // Only the host of the endpoint is set; the other fields of EndpointMetaBase keep their
  // defaults.
  store::Metadata meta{
      .Name = name,
      .Metadata = store::Any::Of(contextMetadata{.Description = description}),
      .Endpoints = {{store::VelkorEndpoint, store::Any::Of(store::EndpointMetaBase{.Host = host})}},
  };
  // An error tests as true, so the empty base::Error returned at the end means success.
  if (auto err = OpenStore().CreateOrUpdate(meta)) {
    logs::Logger().Warn("Failed to create velkor context", "err", err);
    return err;
  }
  logs::Logger().Info("Created velkor context", "name", name);
  return {};
}

base::Error RemoveContext(const std::string& name) {
  if (auto err = OpenStore().Remove(name)) {
    logs::Logger().Warn("Failed to remove velkor context", "err", err, "name", name);
    return err;
  }
  logs::Logger().Info("Removed velkor context", "name", name);
  return {};
}

}  // namespace agent::velkorclient
