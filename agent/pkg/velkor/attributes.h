// Container attributes: every container created through the agent is
// labelled with its project and CI workflow, merged from attribute providers
// (CI environment, configuration, process environment, then the request's
// own labels), and the engine-state keeper is told of the create.
//
//   auto attrs = velkor::NewCompoundCustomAttributesProvider({
//       std::make_shared<velkor::GitHubQXCProjectProvider>(), ...});
//   auto mw = velkor::AttributesAddingMiddleware(attrs, keeper);
//
// Providers and the middleware hold no mutable state: any number of tasks
// may use them at once.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/pkg/broker/transitions.h"
#include "agent/pkg/config/config.h"
#include "agent/pkg/velkor/middleware.h"
#include "base/json/value.h"

namespace agent::velkor {

inline constexpr char kProjectKeyLabel[] = "cloud.quorvane.qxc.project.key";
inline constexpr char kProjectURLLabel[] = "cloud.quorvane.qxc.project.url";
inline constexpr char kWorkflowKeyLabel[] = "cloud.quorvane.qxc.workflow.key";
inline constexpr char kWorkflowURLLabel[] = "cloud.quorvane.qxc.workflow.url";

struct QXCProject {
  std::string Key;
  std::string URL;
  // The key cut to 100 bytes with every character but letters, digits, "_",
  // "." and "-" made "_"; a URL that is not absolute with a scheme dropped
  // (with a warning).
  QXCProject Sanitized() const;
  friend bool operator==(const QXCProject&, const QXCProject&) = default;
};

struct QXCWorkflow {
  std::string Key;
  std::string URL;
  QXCWorkflow Sanitized() const;
  friend bool operator==(const QXCWorkflow&, const QXCWorkflow&) = default;
};

struct CustomAttributes {
  velkor::QXCProject QXCProject;
  velkor::QXCWorkflow QXCWorkflow;
  friend bool operator==(const CustomAttributes&, const CustomAttributes&) = default;
};

// Gives attributes; an empty text means "not given".
class CustomAttributesProvider {
 public:
  virtual ~CustomAttributesProvider() = default;
  virtual CustomAttributes Get() const = 0;
};

using ProviderPtr = std::shared_ptr<const CustomAttributesProvider>;

// When GITHUB_ACTIONS is "true": the repository and its URL on the server.
class GitHubQXCProjectProvider : public CustomAttributesProvider {
 public:
  CustomAttributes Get() const override;
};
// When GITHUB_ACTIONS is "true": the workflow and the URL of its run.
class GitHubQXCWorkflowProvider : public CustomAttributesProvider {
 public:
  CustomAttributes Get() const override;
};
// The configuration's project (read at each call).
class ConfigQXCProjectProvider : public CustomAttributesProvider {
 public:
  explicit ConfigQXCProjectProvider(std::shared_ptr<const config::Config> cfg) : cfg_(std::move(cfg)) {}
  CustomAttributes Get() const override;

 private:
  std::shared_ptr<const config::Config> cfg_;
};
// The configuration's workflow (read at each call).
class ConfigQXCWorkflowProvider : public CustomAttributesProvider {
 public:
  explicit ConfigQXCWorkflowProvider(std::shared_ptr<const config::Config> cfg) : cfg_(std::move(cfg)) {}
  CustomAttributes Get() const override;

 private:
  std::shared_ptr<const config::Config> cfg_;
};
// QXC_PROJECT_KEY and QXC_PROJECT_URL.
class EnvQXCProjectProvider : public CustomAttributesProvider {
 public:
  CustomAttributes Get() const override;
};
// QXC_WORKFLOW_KEY and QXC_WORKFLOW_URL.
class EnvQXCWorkflowProvider : public CustomAttributesProvider {
 public:
  CustomAttributes Get() const override;
};
// The project labels of a create request; labels that are not JSON texts
// count as absent.
class ContainerLabelsQXCProjectProvider : public CustomAttributesProvider {
 public:
  explicit ContainerLabelsQXCProjectProvider(base::json::Value labels) : labels(std::move(labels)) {}
  CustomAttributes Get() const override;

 private:
  std::string find(const std::string& key) const;
  base::json::Value labels;
};
// The workflow labels of a create request.
class ContainerLabelsQXCWorkflowProvider : public CustomAttributesProvider {
 public:
  explicit ContainerLabelsQXCWorkflowProvider(base::json::Value labels) : labels(std::move(labels)) {}
  CustomAttributes Get() const override;

 private:
  std::string find(const std::string& key) const;
  base::json::Value labels;
};

// Providers merged in order, later ones winning.
class CompoundCustomAttributesProvider : public CustomAttributesProvider {
 public:
  explicit CompoundCustomAttributesProvider(std::vector<ProviderPtr> providers) : providers(std::move(providers)) {}
  CustomAttributes Get() const override;
  // A new compound provider with p appended; this one is unchanged.
  CompoundCustomAttributesProvider WithOverrides(ProviderPtr p) const;

 private:
  std::vector<ProviderPtr> providers;
};

CompoundCustomAttributesProvider NewCompoundCustomAttributesProvider(std::vector<ProviderPtr> providers);

// The route middleware of POST /containers/create: tells keeper (when not
// null) of the create and writes the four labels into the request's
// "Labels" object, editing the body in place. A body that cannot be read is
// answered with an error.
Middleware AttributesAddingMiddleware(CompoundCustomAttributesProvider attributes,
                                      std::shared_ptr<broker::EngineKeeper> keeper);

// The body with the labels written (unchanged when it is not a JSON object).
std::string modifyContainerCreateRequest(const base::Context& ctx, const std::string& name, const std::string& body,
                                         const CompoundCustomAttributesProvider& attributes,
                                         broker::EngineKeeper* keeper);

// url when it is an absolute URI with a scheme, else "" after the warning
// "Url discarded as invalid"; key and kind ("project", "workflow") name it in
// the log.
std::string sanitizedURL(const std::string& key, const std::string& url, const std::string& kind);

}  // namespace agent::velkor
