// Image references as users and clients write them (pull calls, settings,
// service files) and the globs of allowed repository paths. A reference
// parsed prints to a text that parses to the same reference; the familiar
// and normalised forms agree; a glob compiles or fails, never faults.
#include "agent/pkg/velkor/registry/glob.h"
#include "agent/pkg/velkor/registry/reference.h"
#include "base/check.h"
#include "base/url/values.h"
#include "engine/registry/reference.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace ref = engine::registry;
  namespace vreg = agent::velkor::registry;
  fuzz::Input in(data, size);
  const uint8_t mode = in.Byte();
  const std::string a(in.Piece(300));
  const std::string b(in.Rest());

  switch (mode % 4) {
    case 0: {
      if (auto r = ref::Parse(a)) {
        auto again = ref::Parse(r->String());
        QV_CHECK(again.ok() && *again == *r);
        (void)ref::FamiliarString(*r);
        (void)ref::TagNameOnly(*r).String();
        if (r->IsNamed()) (void)ref::WithTag(*r, b);
        if (r->IsNamed()) (void)ref::WithDigest(*r, b);
      }
      (void)ref::IsFullIdentifier(a);
      break;
    }
    case 1: {
      if (auto r = ref::ParseNormalizedNamed(a)) {
        // The familiar form reads back the same, but for a public-registry
        // path whose first part looks like a host ("velkor.io/a.b/c" is
        // "a.b/c"): the short form is then ambiguous, as in Go.
        std::string first = r->Path().substr(0, r->Path().find('/'));
        bool hostlike = r->Domain() == ref::DefaultDomain && r->Path().find('/') != std::string::npos &&
                        (first.find_first_of(".:") != std::string::npos || first == "localhost");
        auto again = ref::ParseNormalizedNamed(ref::FamiliarString(*r));
        QV_CHECK(hostlike || (again.ok() && *again == *r));
        auto named = ref::ParseNamed(r->String());
        QV_CHECK(named.ok() && *named == *r);
      }
      if (auto r = ref::ParseAnyReference(a)) (void)r->String();
      break;
    }
    case 2: {
      base::url::Values q;
      q.Set("fromImage", a);
      if (mode & 4) q.Set("tag", b.substr(0, 128));
      if (mode & 8) q.Set("platform", b);
      if (auto got = vreg::fromQuery(q)) {
        (void)got->first.RepoTag();
        if (got->second) (void)got->second->String();
      }
      if (auto u = vreg::parseRegistry(a)) (void)u->String();
      (void)vreg::IsLoopbackHost(a);
      break;
    }
    case 3: {
      if (auto g = vreg::Glob::Compile(a)) {
        (void)g->Match(b);
        // A pattern without special characters matches itself only.
        if (a.find_first_of("*?[\\") == std::string::npos) QV_CHECK(g->Match(a));
      }
      (void)vreg::isAllowedRepoPath(b, a);
      break;
    }
  }
  return 0;
}
