/*
 * Fills in the project and workflow labels of container create requests on their way to the next
 * handler. The middleware reads the body, passes it to modifyContainerCreateRequest and swaps it
 * in when the text differs. That function reports the image to the keeper, then puts the request's
 * own labels last in the provider list, so they win over the other providers. Merging cleans each
 * key and URL before the result goes back into the JSON text. The environment and configuration
 * providers read their source on each Get, so a change there shows in the next create.
 */
#include "agent/pkg/velkor/attributes.h"

#include <cstdlib>

#include "agent/pkg/lease/routing.h"
#include "agent/pkg/logs/logs.h"
#include "agent/pkg/velkor/jsonedit.h"
#include "base/json/codec.h"
#include "base/strings.h"
#include "base/url/url.h"

namespace agent::velkor {

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool OnGitHubActions() { return Env("GITHUB_ACTIONS") == "true"; }

bool KeyChar(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-';
}

// The first 100 bytes, each disallowed character (a whole UTF-8 sequence,
// or a single byte that is not one) made "_".
std::string sanitizedKey(const std::string& key) {
  // Cutting by bytes before cleaning can split a character: 99 letters and a two-byte one leave a
  // lone lead byte, which becomes "_", so the result still has 100 bytes at most.
  std::string cut = key.substr(0, 100);
  std::string out;
  const auto* p = reinterpret_cast<const unsigned char*>(cut.data());
  size_t i = 0;
  while (i < cut.size()) {
    if (KeyChar(p[i])) {
      out += static_cast<char>(p[i]);
      ++i;
      continue;
    }
    uint32_t r;
    i += base::DecodeUTF8(p + i, cut.size() - i, &r);
    out += '_';
  }
  return out;
}

std::string LabelText(const base::json::Value& labels, const std::string& key) {
  const base::json::Value* v = labels.Find(key);
  return v && v->IsString() ? v->AsString() : "";
}

}  // namespace

std::string sanitizedURL(const std::string& key, const std::string& url, const std::string& kind) {
  if (url.empty()) return "";
  auto parsed = base::url::ParseRequestURI(url);
  if (parsed && !parsed->scheme.empty()) return url;
  // A path such as "/only/a/path" parses but has no scheme, so there is no parse error to log and
  // an empty one stands in.
  base::Error err = parsed ? base::Error() : parsed.error();
  logs::Logger().Warn("Url discarded as invalid", "key", key, "url", url, "comment", kind, "err", err);
  return "";
}

// The URL check gets the raw key, so the warning names the project as it was given, not its
// cleaned form.
QXCProject QXCProject::Sanitized() const { return {sanitizedKey(Key), sanitizedURL(Key, URL, "project")}; }
QXCWorkflow QXCWorkflow::Sanitized() const { return {sanitizedKey(Key), sanitizedURL(Key, URL, "workflow")}; }

CustomAttributes GitHubQXCProjectProvider::Get() const {
  if (!OnGitHubActions()) return {};
  std::string repo = Env("GITHUB_REPOSITORY");
  return {.QXCProject = {repo, Env("GITHUB_SERVER_URL") + "/" + repo}};
}

CustomAttributes GitHubQXCWorkflowProvider::Get() const {
  if (!OnGitHubActions()) return {};
  return {.QXCWorkflow = {Env("GITHUB_WORKFLOW"), Env("GITHUB_SERVER_URL") + "/" + Env("GITHUB_REPOSITORY") +
                                                      "/actions/runs/" + Env("GITHUB_RUN_ID")}};
}

CustomAttributes ConfigQXCProjectProvider::Get() const {
  auto s = cfg_->Get();
  return {.QXCProject = {s.QXCProject.Key, s.QXCProject.URL}};
}

CustomAttributes ConfigQXCWorkflowProvider::Get() const {
  auto s = cfg_->Get();
  return {.QXCWorkflow = {s.QXCWorkflow.Key, s.QXCWorkflow.URL}};
}

CustomAttributes EnvQXCProjectProvider::Get() const {
  return {.QXCProject = {Env("QXC_PROJECT_KEY"), Env("QXC_PROJECT_URL")}};
}

CustomAttributes EnvQXCWorkflowProvider::Get() const {
  return {.QXCWorkflow = {Env("QXC_WORKFLOW_KEY"), Env("QXC_WORKFLOW_URL")}};
}

std::string ContainerLabelsQXCProjectProvider::find(const std::string& key) const { return LabelText(labels, key); }
std::string ContainerLabelsQXCWorkflowProvider::find(const std::string& key) const { return LabelText(labels, key); }

CustomAttributes ContainerLabelsQXCProjectProvider::Get() const {
  return {.QXCProject = {find(kProjectKeyLabel), find(kProjectURLLabel)}};
}

CustomAttributes ContainerLabelsQXCWorkflowProvider::Get() const {
  return {.QXCWorkflow = {find(kWorkflowKeyLabel), find(kWorkflowURLLabel)}};
}

CustomAttributes CompoundCustomAttributesProvider::Get() const {
  CustomAttributes merged;
  for (const auto& p : providers) {
    CustomAttributes a = p->Get();
    // A project counts only with a key, and replaces key and URL together: a later provider with a
    // key and no URL also clears the earlier URL, so a pair never mixes two sources.
    if (!a.QXCProject.Key.empty()) merged.QXCProject = a.QXCProject.Sanitized();
    // A workflow counts with either text. A URL alone gets the key "unnamed", so a merged workflow
    // with a URL has a key and passes the key test made before the labels are written.
    if (!a.QXCWorkflow.Key.empty() || !a.QXCWorkflow.URL.empty()) {
      QXCWorkflow w = a.QXCWorkflow.Sanitized();
      merged.QXCWorkflow.URL = w.URL;
      merged.QXCWorkflow.Key = w.Key.empty() ? "unnamed" : w.Key;
    }
  }
  return merged;
}

CompoundCustomAttributesProvider CompoundCustomAttributesProvider::WithOverrides(ProviderPtr p) const {
  // Copies the list of shared pointers, so the provider held by the middleware does not grow with
  // each request.
  auto list = providers;
  list.push_back(std::move(p));
  return CompoundCustomAttributesProvider(std::move(list));
}

CompoundCustomAttributesProvider NewCompoundCustomAttributesProvider(std::vector<ProviderPtr> providers) {
  return CompoundCustomAttributesProvider(std::move(providers));
}

std::string modifyContainerCreateRequest(const base::Context& ctx, const std::string& name, const std::string& body,
                                         const CompoundCustomAttributesProvider& attributes,
                                         broker::EngineKeeper* keeper) {
  auto obj = ObjectEdit::Parse(body);
  if (!obj) {
    logs::Logger().Trace("Failed to read container create request, ignoring...", "err", obj.error());
    return body;
  }

  // Get gives the raw JSON text of the value, so a quote at the front marks a string; a number
  // such as 7 is skipped. This comes before the label checks, so a create without labels is
  // reported too.
  if (auto image = obj->Get("Image")) {
    std::string text;
    if (!image->empty() && image->front() == '"' && !base::json::Unmarshal(*image, &text) && keeper) {
      // Dropped when the keeper has ended: the agent is stopping.
      (void)keeper->Submit(broker::ContainerCreatedAction{.Idx = static_cast<int>(lease::GetIndex(ctx)),
                                                          .Name = name,
                                                          .Image = text,
                                                          .Diagnosis = lease::IsDiagnosisLease(ctx)});
    }
  }

  auto raw_labels = obj->Get("Labels");
  // Missing, null or non-object labels leave the body byte for byte as it came; no Labels object
  // is added.
  if (!raw_labels || raw_labels->empty() || raw_labels->front() != '{') return body;
  // Parsed twice: one form keeps the text for editing, the other lets the label providers look up
  // values.
  auto labels = ObjectEdit::Parse(*raw_labels);
  base::json::Value values;
  if (!labels || base::json::Unmarshal(*raw_labels, &values)) return body;

  CustomAttributes merged =
      attributes.WithOverrides(std::make_shared<ContainerLabelsQXCProjectProvider>(values))
          .WithOverrides(std::make_shared<ContainerLabelsQXCWorkflowProvider>(values))
          .Get();
  // With no project key from any source, the project labels in the request stay as they are, even
  // a URL label sent alone.
  if (!merged.QXCProject.Key.empty()) {
    labels->SetString(kProjectKeyLabel, merged.QXCProject.Key);
    labels->SetString(kProjectURLLabel, merged.QXCProject.URL);
  }
  if (!merged.QXCWorkflow.Key.empty()) {
    labels->SetString(kWorkflowKeyLabel, merged.QXCWorkflow.Key);
    labels->SetString(kWorkflowURLLabel, merged.QXCWorkflow.URL);
  }
  obj->Set("Labels", labels->Text());
  return obj->Text();
}

Middleware AttributesAddingMiddleware(CompoundCustomAttributesProvider attributes,
                                      std::shared_ptr<broker::EngineKeeper> keeper) {
  return NewAPIMiddleware(Route("POST", "/containers/create"),
                          [attributes = std::move(attributes), keeper = std::move(keeper)](
                              const RequestPtr& req, const RoundTripperPtr& next) -> base::Result<ResponsePtr> {
                            auto body = ReadBodyAndRestore(*req);
                            if (!body) {
                              logs::Logger().Warn("Failed to proxy container create request", "err", body.error());
                              return base::Wrap(body.error(), "failed to read container create request");
                            }
                            std::string changed = modifyContainerCreateRequest(
                                req->ctx, QueryValue(*req, "name"), **body, attributes, keeper.get());
                            // An unchanged body was already restored by the read, so it goes on
                            // untouched.
                            if (changed != **body) SetBody(*req, std::move(changed));
                            return next->RoundTrip(req);
                          });
}

}  // namespace agent::velkor
