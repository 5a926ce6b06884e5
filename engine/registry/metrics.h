// Counters with labels, grouped in namespaces, for the registry library's
// storage metrics. A namespace names its metrics "<name>_<subsystem>_..."
// and describes and collects all of them for an exporter:
//
//   registry::Namespace ns("registry", "storage", {});
//   auto hits = ns.NewLabeledCounter("cache", "The number of cache request received", {"type"});
//   hits->WithValues({"Hit"})->Inc();
//   std::vector<registry::Sample> out; ns.Collect(out);   // registry_storage_cache_total{type="Hit"} 1
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace engine::registry {

using Labels = std::map<std::string, std::string>;

// What a metric is: its full name, help text and label names.
struct MetricDesc {
  std::string FullName;
  std::string Help;
  Labels ConstLabels;
  std::vector<std::string> VariableLabels;

  friend bool operator==(const MetricDesc&, const MetricDesc&) = default;
};

// One value of a metric, with the labels that tell it apart.
struct Sample {
  std::string FullName;
  Labels LabelValues;  // constant and variable labels
  double Value = 0;

  friend bool operator==(const Sample&, const Sample&) = default;
};

// Anything an exporter can ask for its descriptions and current values.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual void Describe(std::vector<MetricDesc>& out) const = 0;
  virtual void Collect(std::vector<Sample>& out) const = 0;
};

// A count that only goes up; safe for concurrent use.
class Counter : public Collector {
 public:
  Counter(MetricDesc desc, Labels labels) : desc_(std::move(desc)), labels_(std::move(labels)) {}

  // Adds the sum of values, or 1 when none is given.
  void Inc(std::initializer_list<double> values = {});
  double Value() const;

  void Describe(std::vector<MetricDesc>& out) const override { out.push_back(desc_); }
  void Collect(std::vector<Sample>& out) const override;

 private:
  MetricDesc desc_;
  Labels labels_;
  mutable std::mutex mu_;
  double value_ = 0;
};

// A family of counters, one per combination of label values.
class LabeledCounter : public Collector {
 public:
  explicit LabeledCounter(MetricDesc desc) : desc_(std::move(desc)) {}

  // The counter for values, given in the order of the label names (missing
  // ones count as empty); created on first use.
  std::shared_ptr<Counter> WithValues(const std::vector<std::string>& values);

  void Describe(std::vector<MetricDesc>& out) const override { out.push_back(desc_); }
  // Every counter used so far, by label values.
  void Collect(std::vector<Sample>& out) const override;

 private:
  MetricDesc desc_;
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, std::shared_ptr<Counter>> counters_;
};

class Namespace : public Collector {
 public:
  Namespace(std::string name, std::string subsystem, Labels labels)
      : name_(std::move(name)), subsystem_(std::move(subsystem)), labels_(std::move(labels)) {}

  // Adds a labelled counter named "<name>_<subsystem>_<counter>_total".
  std::shared_ptr<LabeledCounter> NewLabeledCounter(std::string_view name, std::string_view help,
                                                    std::vector<std::string> labelNames);

  void Describe(std::vector<MetricDesc>& out) const override;
  void Collect(std::vector<Sample>& out) const override;

 private:
  std::string FullName(std::string_view name, std::string_view unit) const;

  std::string name_;
  std::string subsystem_;
  Labels labels_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Collector>> metrics_;
};

// The namespace of the registry's storage ("registry", "storage").
Namespace& StorageNamespace();
// Its cache counter, registry_storage_cache_total, by "type".
const std::shared_ptr<LabeledCounter>& CacheCount();

}  // namespace engine::registry
