/*
 * Checks the choice of a container on handmade summaries, with no engine behind them. Tables of
 * cases cover image names, labels and the comparison of target lists, each row giving the input
 * and the one expected answer. The remaining tests follow a port mapping through to its warning
 * and its host port, with a recording log handler so that log lines can be counted.
 */
#include "agent/pkg/services/target.h"

#include <gtest/gtest.h>

#include "agent/pkg/logs/recording_handler.h"

namespace agent::services {
namespace {

namespace ct = engine::api::types::container;

// Builds a summary in which just the differing parts need spelling out: by default it was created
// at 100 and lists container port 5432, published at 40000. Ports and labels are set even when
// empty, so these tests meet empty lists, not absent ones.
ContainerSummary C(std::string id, std::string image, int64_t created = 100, std::vector<ct::Port> ports = {{"", 5432, 40000, "tcp"}},
                   std::map<std::string, std::string> labels = {}) {
  ContainerSummary c;
  c.ID = std::move(id);
  c.Names = std::vector<std::string>{"/" + c.ID};
  c.Image = std::move(image);
  c.Created = created;
  c.Ports = std::move(ports);
  c.Labels = std::move(labels);
  return c;
}

// Reduces the result to the container's ID, which lets a table row state its answer as one string.
std::string Chosen(const Target& t, const std::vector<ContainerSummary>& cs) {
  auto [rt, ok] = resolve(t, cs);
  return ok ? rt.container.ID : "none";
}

TEST(Resolve, ImageReferencesAndContainerSets) {
  const std::string digest = "sha256:" + std::string(64, 'a');
  struct Case {
    std::vector<std::string> names;
    std::vector<ContainerSummary> containers;
    std::string chosen;
  };
  // The container IDs double as the answers. A bare image counts as tagged "latest", which is why
  // "postgres:16" refuses it and "postgres:latest" takes it. "someone/postgres" is another
  // repository than the public "library/postgres" that a bare "postgres" means. Unreadable names
  // or images drop out without stopping the search, and an empty name list accepts any image.
  const std::vector<Case> cases = {
      {{"postgres"}, {C("plain", "postgres")}, "plain"},
      {{"postgres"}, {C("tagged", "postgres:16-alpine")}, "tagged"},
      {{"postgres"}, {C("digest", "postgres@" + digest)}, "digest"},
      {{"postgres"}, {C("full", "velkor.io/library/postgres:15")}, "full"},
      {{"postgres"}, {C("other", "mysql"), C("fork", "someone/postgres")}, "none"},
      {{"postgres:16"}, {C("t15", "postgres:15"), C("t16", "postgres:16")}, "t16"},
      {{"postgres:16"}, {C("bare", "postgres")}, "none"},
      {{"postgres:latest"}, {C("t16", "postgres:16"), C("bare", "postgres")}, "bare"},
      {{"postgres:latest"}, {C("latest", "postgres:latest")}, "latest"},
      {{"postgres:latest"}, {C("digest", "postgres@" + digest)}, "none"},
      {{"velkor.io/library/postgres"}, {C("t", "postgres:16")}, "t"},
      {{"index.velkor.io/postgres"}, {C("t", "postgres:16")}, "t"},
      {{"library/postgres"}, {C("t", "velkor.io/library/postgres")}, "t"},
      {{"registry.example:5000/team/db"}, {C("t", "registry.example:5000/team/db:2"), C("u", "team/db")}, "t"},
      {{"Not A Reference!", "redis"}, {C("r", "redis:7")}, "r"},
      {{"redis"}, {C("bad", "UPPER/case"), C("r", "redis")}, "r"},
      {{}, {C("any", "whatever:1")}, "any"},
      {{"redis", "postgres"}, {C("p", "postgres:16")}, "p"},
      // The oldest of the matching containers serves; equal times go to the first.
      {{"postgres"}, {C("new", "postgres", 300), C("old", "postgres:16", 200), C("older-mysql", "mysql", 100)}, "old"},
      {{"postgres"}, {C("first", "postgres", 200), C("second", "postgres", 200)}, "first"},
      // The container port must be listed, published or not.
      {{"postgres"}, {C("elsewhere", "postgres", 100, {{"", 3306, 40000, "tcp"}}), C("exposed", "postgres", 200, {{"", 5432, 0, "tcp"}})},
       "exposed"},
      {{"postgres"}, {C("none", "postgres", 100, {})}, "none"},
  };
  for (const auto& c : cases) {
    // The rows carry no label, so the image names are joined to tell a failing one.
    std::string names;
    for (const auto& n : c.names) names += n + " ";
    SCOPED_TRACE(names);
    // No labels are wanted and the port is the default of the summaries, so except in the rows
    // that set ports, image and age alone decide.
    Target t{"pg", c.names, {}, 5432};
    EXPECT_EQ(Chosen(t, c.containers), c.chosen);
  }
}

TEST(Resolve, Labels) {
  // With no image names given, only the labels decide. The empty value of "tier" stands for any
  // value.
  Target t{"db", {}, {{"role", "primary"}, {"tier", ""}}, 5432};
  struct Case {
    std::map<std::string, std::string> labels;
    bool accepted;
  };
  // A single matching label is enough: "tier" alone passes without "role". A wrong value for
  // "role" fails, as nothing else matches.
  const std::vector<Case> cases = {
      {{{"tier", "anything"}}, true},
      {{{"role", "primary"}}, true},
      {{{"role", "replica"}}, false},
      {{{"other", "x"}}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    // The port matches in every row, so a refusal can come only from the labels.
    auto kept = t.filter({C("x", "postgres", 100, {{"", 5432, 1, "tcp"}}, c.labels)});
    EXPECT_EQ(kept.size() == 1, c.accepted) << testing::PrintToString(c.labels);
  }
  // Image names and labels together: both must pass.
  Target both{"db", {"postgres"}, {{"role", "primary"}}, 5432};
  // First the label fits but not the image, then the image but not the label, and last both.
  EXPECT_EQ(both.filter({C("x", "mysql", 100, {{"", 5432, 1, "tcp"}}, {{"role", "primary"}})}).size(), 0u);
  EXPECT_EQ(both.filter({C("x", "postgres", 100, {{"", 5432, 1, "tcp"}}, {{"role", "other"}})}).size(), 0u);
  EXPECT_EQ(both.filter({C("x", "postgres", 100, {{"", 5432, 1, "tcp"}}, {{"role", "primary"}})}).size(), 1u);
}

TEST(Resolve, PortMappingPicksTheOldestServiceAndWarns) {
  auto rec = std::make_shared<logs::RecordingHandler>();
  logs::Slog log(rec);
  // Two services claim local port 3306, with "mariadb" first. The order matters for the tie below.
  portMapping pm{3306, Targets{{"mariadb", {"mariadb"}, {}, 3306}, {"mysql", {"mysql"}, {}, 3306}}};
  std::vector<ContainerSummary> cs = {C("my", "mysql:8", 100, {{"", 3306, 41000, "tcp"}}),
                                      C("maria", "mariadb:11", 200, {{"", 3306, 42000, "tcp"}})};
  // The "mysql" container was created at 100 and the "mariadb" one at 200, so the second target
  // wins on age, and 41000 is its host port.
  auto [rt, ok] = pm.resolve(log, cs);
  ASSERT_TRUE(ok);
  EXPECT_EQ(rt.serviceName, "mysql");
  EXPECT_EQ(rt.publicPort(), 41000);
  // One warning for the whole call, not one for each contending service.
  ASSERT_EQ(rec->Records().size(), 1u);
  EXPECT_EQ(rec->Records()[0].message, "Multiple services contending for the same port");

  // Equal times: the target first in configuration order.
  cs[1].Created = 100;
  // With both at 100 the age no longer decides, and the strict comparison leaves the first target
  // in place.
  EXPECT_EQ(pm.resolve(log, cs).first.serviceName, "mariadb");
  // Only one service finds a container: no warning.
  rec->Clear();
  // Both targets are still configured, but just one has a container in the list, which is no
  // contention.
  EXPECT_EQ(pm.resolve(log, {cs[1]}).first.serviceName, "mariadb");
  EXPECT_TRUE(rec->Records().empty());
  EXPECT_FALSE(pm.resolve(log, {}).second);
}

// The first entry for 5432 is unpublished and decides the answer, although a later entry has
// 40001.
TEST(Resolve, PublicPortOfAnExposedPortIsZero) {
  resolvedTarget rt{"pg", 5432, C("x", "postgres", 1, {{"", 5432, 0, "tcp"}, {"", 5432, 40001, "tcp"}})};
  EXPECT_EQ(rt.publicPort(), 0);
  rt.container = C("x", "postgres", 1, {{"", 80, 40002, "tcp"}});
  // Here no entry is for 5432 at all, so the search runs through and ends in the 0 that follows
  // the error line.
  EXPECT_EQ(rt.publicPort(), 0);
}

TEST(Targets, Equivalence) {
  // Two targets with several image names and labels between them, so that order can be changed at
  // each level.
  Targets base{{"a", {"x", "y"}, {{"k", "v"}, {"l", "w"}}, 1}, {"b", {"z"}, {}, 2}};
  struct Case {
    std::string label;
    Targets other;
    bool equivalent;
  };
  // Order is ignored among targets, image names and labels. A change to a name, a label value, a
  // container port or the number of entries makes the lists differ.
  const std::vector<Case> cases = {
      {"same", base, true},
      {"other order", {base[1], base[0]}, true},
      {"image names in another order", {{"a", {"y", "x"}, {{"l", "w"}, {"k", "v"}}, 1}, base[1]}, true},
      {"label value changed", {{"a", {"x", "y"}, {{"k", "v2"}, {"l", "w"}}, 1}, base[1]}, false},
      {"container port changed", {{"a", {"x", "y"}, {{"k", "v"}, {"l", "w"}}, 9}, base[1]}, false},
      {"service renamed", {{"c", {"x", "y"}, {{"k", "v"}, {"l", "w"}}, 1}, base[1]}, false},
      {"image added", {{"a", {"x", "y", "q"}, {{"k", "v"}, {"l", "w"}}, 1}, base[1]}, false},
      {"shorter", {base[0]}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base.equivalentTo(c.other), c.equivalent) << c.label;
    // Asked both ways round, since the answer must not depend on which list is the receiver.
    EXPECT_EQ(c.other.equivalentTo(base), c.equivalent) << c.label;
  }
  EXPECT_EQ(base[0].ImageNames, (std::vector<std::string>{"x", "y"}));  // left as it was
}

}  // namespace
}  // namespace agent::services
