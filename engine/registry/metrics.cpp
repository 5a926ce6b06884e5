/*
 * Counts events per combination of label values and hands descriptions and totals to an exporter.
 * A Namespace holds families, a LabeledCounter finds or makes the Counter for given values, and
 * Inc adds to it; Collect walks down the same chain and appends one Sample per counter. Each level
 * has its own mutex, taken in the order namespace, family, counter, so code holding a lower lock
 * must not call upwards.
 */
#include "engine/registry/metrics.h"

namespace engine::registry {

void Counter::Inc(std::initializer_list<double> values) {
  double add = 0;
  for (double v : values) add += v;
  // Tests the number of arguments, not the sum: Inc() adds 1, Inc({0}) adds 0.
  if (values.size() == 0) add = 1;
  std::lock_guard<std::mutex> lk(mu_);
  value_ += add;
}

double Counter::Value() const {
  std::lock_guard<std::mutex> lk(mu_);
  return value_;
}

void Counter::Collect(std::vector<Sample>& out) const {
  out.push_back(Sample{.FullName = desc_.FullName, .LabelValues = labels_, .Value = Value()});
}

std::shared_ptr<Counter> LabeledCounter::WithValues(const std::vector<std::string>& values) {
  // One slot per label name, so surplus values are dropped: with the single label "type", {"Hit",
  // "x"} finds the counter of {"Hit"}.
  std::vector<std::string> key(desc_.VariableLabels.size());
  for (size_t i = 0; i < key.size() && i < values.size(); ++i) key[i] = values[i];
  std::lock_guard<std::mutex> lk(mu_);
  // Lookup and creation share one lock, so two threads asking for the same new values get the same
  // counter.
  auto& c = counters_[key];
  if (!c) {
    Labels labels = desc_.ConstLabels;
    for (size_t i = 0; i < key.size(); ++i) labels[desc_.VariableLabels[i]] = key[i];
    c = std::make_shared<Counter>(desc_, std::move(labels));
  }
  return c;
}

void LabeledCounter::Collect(std::vector<Sample>& out) const {
  std::lock_guard<std::mutex> lk(mu_);
  for (const auto& [values, c] : counters_) c->Collect(out);
}

std::string Namespace::FullName(std::string_view name, std::string_view unit) const {
  std::string out;
  // An empty part is left out together with its underscore: "registry", "", "cache", "total" give
  // registry_cache_total.
  for (std::string_view part : {std::string_view(name_), std::string_view(subsystem_), name, unit}) {
    if (part.empty()) continue;
    if (!out.empty()) out += '_';
    out += part;
  }
  return out;
}

std::shared_ptr<LabeledCounter> Namespace::NewLabeledCounter(std::string_view name, std::string_view help,
                                                             std::vector<std::string> labelNames) {
  auto c = std::make_shared<LabeledCounter>(MetricDesc{.FullName = FullName(name, "total"),
                                                       .Help = std::string(help),
                                                       .ConstLabels = labels_,
                                                       .VariableLabels = std::move(labelNames)});
  std::lock_guard<std::mutex> lk(mu_);
  metrics_.push_back(c);
  return c;
}

void Namespace::Describe(std::vector<MetricDesc>& out) const {
  std::lock_guard<std::mutex> lk(mu_);
  for (const auto& m : metrics_) m->Describe(out);
}

void Namespace::Collect(std::vector<Sample>& out) const {
  std::lock_guard<std::mutex> lk(mu_);
  for (const auto& m : metrics_) m->Collect(out);
}

Namespace& StorageNamespace() {
  static Namespace* ns = new Namespace("registry", "storage", {});  // lives as long as the process
  return *ns;
}

const std::shared_ptr<LabeledCounter>& CacheCount() {
  // Built on the first call, like the namespace it uses, so kStartup does not depend on the order
  // of static initialisation; being static also keeps the family from being added twice.
  static const std::shared_ptr<LabeledCounter> c =
      StorageNamespace().NewLabeledCounter("cache", "The number of cache request received", {"type"});
  return c;
}

namespace {
// Set up at start, as the storage code expects it to exist.
[[maybe_unused]] const bool kStartup = (CacheCount(), true);
}  // namespace

}  // namespace engine::registry
