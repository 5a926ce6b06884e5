/*
 * Runs cachedLease over a real state store in a temporary directory and checks the result through
 * the cache, in the store's list and in the state file. A restart is played by opening a second
 * store on the same directory with a fresh cache over it, so that nothing can come from the first
 * cache's memory. Records with an unusual endpoint are put in through the store directly, since
 * the tests are about how the cache reads them.
 */
#include "agent/pkg/lease/manage/cached_lease.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "testing/support/tempdir.h"

namespace agent::lease::manage {
namespace {

using namespace std::chrono_literals;

class CachedLeaseTest : public ::testing::Test {
 protected:
  // Each call builds a new store over the same directory, so a later one knows only what an
  // earlier one wrote to disk.
  std::shared_ptr<state::Store> Open() { return state::NewStore({state::WithDir(dir.path())}); }
  std::string StateFile() const {
    std::ifstream in(dir.Path(state::kStateFileName));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  testing::support::TempDir dir{"cached_lease_test"};
  lease::Lease lease{.ID = "lease-7", .LeaseExtensionEndpoint = "http://127.0.0.1:1/lease/lease-7/extend"};
  discovery::Datacenter zone{"eu-1", "http://127.0.0.1:1/zones/eu-1/lease", "gpu"};
  // Stands for a missing record: anything but an empty one.
  state::Lease lease0{.ID = "missing"};
  base::Time when = base::Time(std::chrono::seconds(1767348000));
};

TEST_F(CachedLeaseTest, ASlotBeyondTheListReadsEmptyAndSavingItFillsTheGap) {
  auto store = Open();
  cachedLease cache{2, leasesOf(store)};
  EXPECT_EQ(cache.GetLease(), state::Lease{});
  EXPECT_EQ(cache.GetDC(), discovery::Datacenter{});

  // Saving at index 2 of an empty list must grow it to three records: 0 and 1 empty, 2 with the
  // lease.
  cache.save(lease, zone, when);
  auto leases = store->State().Leases;
  ASSERT_EQ(leases.size(), 3u);
  // An absent entry would turn into the record with the id "missing" and fail the comparison, so
  // this tells a present, empty record from none.
  EXPECT_EQ(leases[0].value_or(lease0), state::Lease{});
  EXPECT_EQ(leases[1].value_or(lease0), state::Lease{});
  EXPECT_EQ(leases[2].value_or(lease0).ID, "lease-7");
  EXPECT_EQ(cache.GetDC(), zone);
  EXPECT_EQ(cache.GetLease().LastActivity, when);

  // The record is in the state file under its keys: a new store reads it.
  std::string file = StateFile();
  // The key names are the stored format, mixed spelling included: after a renaming, state files
  // already written would no longer be read in full.
  for (const char* key : {"\"id\"", "\"datacenter\"", "\"LeaseEndpoint\"", "\"Capability\"", "\"last_activity\""})
    EXPECT_NE(file.find(key), std::string::npos) << key;
  // The first store is still open here, so the record must reach the file through the save itself
  // and not through the store's end.
  cachedLease reread{2, leasesOf(Open())};
  EXPECT_EQ(reread.GetLease().ID, "lease-7");
  EXPECT_EQ(reread.GetDC(), zone);
}

TEST_F(CachedLeaseTest, SavingWithoutLeaseOrEndpointEmptiesTheSlot) {
  struct Case {
    std::string name;
    lease::Lease lease;
    discovery::Datacenter zone;
  };
  // The second case keeps the zone's id, which shows that a missing endpoint alone is enough to
  // empty the record.
  std::vector<Case> cases = {
      {"no lease id", lease::Lease{}, zone},
      {"no lease endpoint", lease, discovery::Datacenter{"eu-1", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second case reopens the directory the first one left; saving a full lease first gives
    // both the same start.
    auto store = Open();
    cachedLease cache{1, leasesOf(store)};
    cache.save(lease, zone, when);
    ASSERT_EQ(cache.GetLease().ID, "lease-7");
    cache.save(c.lease, c.zone, when);
    auto leases = store->State().Leases;
    ASSERT_EQ(leases.size(), 2u);  // never shortened
    EXPECT_EQ(leases[1].value_or(lease0), state::Lease{});
  }
}

TEST_F(CachedLeaseTest, AnEndpointThatDoesNotParseGivesNoZoneButKeepsTheId) {
  auto store = Open();
  // The bracket of the IPv6 host is never closed, so the URL does not parse.
  store->OverrideLease(0, state::Lease{.ID = "lease-3", .Datacenter = {"eu-1", "http://[::1/zones", ""}});
  cachedLease cache{0, leasesOf(store)};
  EXPECT_EQ(cache.GetLease().ID, "lease-3");
  EXPECT_EQ(cache.GetDC(), discovery::Datacenter{});
}

TEST_F(CachedLeaseTest, TheZoneComesBackInNormalForm) {
  auto store = Open();
  // Only the capitals in the scheme differ from the normal form expected below.
  store->OverrideLease(0, state::Lease{.ID = "lease-3", .Datacenter = {"eu-1", "HTTP://127.0.0.1:1/zones/eu-1/lease", ""}});
  cachedLease cache{0, leasesOf(store)};
  EXPECT_EQ(cache.GetDC().LeaseEndpoint, "http://127.0.0.1:1/zones/eu-1/lease");
}

TEST_F(CachedLeaseTest, ResetLeavesAnEmptyRecordThatARestartReadsAsNoLease) {
  {
    auto store = Open();
    cachedLease cache{0, leasesOf(store)};
    cache.save(lease, zone, when);
    cache.resetCache();
  }
  cachedLease restarted{0, leasesOf(Open())};
  EXPECT_EQ(restarted.GetLease(), state::Lease{});
  EXPECT_EQ(restarted.GetDC(), discovery::Datacenter{});
}

// The versions of the slot's last worker: kept across the lease's own
// writes (a new lease, a reset) and across a restart, which reads them from
// the state file.
TEST_F(CachedLeaseTest, TheWorkersVersionsOutliveItsLeaseAndARestart) {
  const std::string record = R"({"Version":"5.4.2","ApiVersion":"1.41","MinAPIVersion":"1.24","Os":"linux"})";
  {
    auto store = Open();
    cachedLease cache{1, leasesOf(store)};
    // Asked before anything is saved: the one-time load finds nothing, and that null must not hide
    // the versions saved later.
    EXPECT_EQ(cache.Versions(), nullptr);
    cache.save(lease, zone, when);
    ASSERT_FALSE(cache.saveVersions(record));
    ASSERT_NE(cache.Versions(), nullptr);
    EXPECT_EQ(cache.Versions()->apiVersion, "1.41");
    // A new lease and then a reset both rewrite the slot's record; the versions must come through
    // each.
    cache.save(lease::Lease{.ID = "lease-8"}, zone, when);
    cache.resetCache();
    EXPECT_EQ(cache.GetLease().ID, "");
    EXPECT_EQ(cache.Versions()->record, record);
  }
  auto reopened = Open();
  cachedLease again{1, leasesOf(reopened)};
  auto known = again.Versions();
  ASSERT_NE(known, nullptr) << StateFile();
  EXPECT_EQ(known->apiVersion, "1.41");
  EXPECT_EQ(known->record, record);
  // Another slot knows nothing of them.
  EXPECT_EQ((cachedLease{0, leasesOf(reopened)}.Versions()), nullptr);
}

TEST_F(CachedLeaseTest, ARecordWithoutAnAPIVersionLeavesWhatWasKnown) {
  auto store = Open();
  cachedLease cache{0, leasesOf(store)};
  ASSERT_FALSE(cache.saveVersions(R"({"ApiVersion":"1.43"})"));
  // An empty body, text that is not JSON, an object without ApiVersion and a JSON array: each must
  // return an error and leave 1.43 in place.
  for (const char* bad : {"", "not json", R"({"Version":"5.4.2"})", "[]"}) {
    EXPECT_TRUE(cache.saveVersions(bad)) << bad;
    ASSERT_NE(cache.Versions(), nullptr);
    EXPECT_EQ(cache.Versions()->apiVersion, "1.43") << bad;
  }
  // A fresh store and cache show that the refused records did not replace the stored versions
  // either.
  EXPECT_EQ((cachedLease{0, leasesOf(Open())}.Versions()->apiVersion), "1.43");
}

}  // namespace
}  // namespace agent::lease::manage
