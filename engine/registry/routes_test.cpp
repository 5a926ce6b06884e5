/*
 * Checks the registry's route table as data, with no server running. The tests walk
 * RouteDescriptors() in order or look routes up by name in RouteDescriptorsMap(), and compare
 * names, methods, request forms, path templates and declared failures with what is expected.
 * TemplateRegex turns a path template into a regular expression, so that sample URLs can be tried
 * against it.
 */
#include "engine/registry/routes.h"

#include <gtest/gtest.h>

#include <regex>

#include "engine/registry/grammar.h"

namespace engine::registry {
namespace {

// The route's template as an anchored expression: each "{var:pattern}"
// becomes "(?:pattern)".
std::regex TemplateRegex(const std::string& path) {
  // Text outside braces is copied one character at a time with only '.' escaped, so any other
  // regex operator in a literal part of a template would act as an operator.
  std::string out;
  for (size_t i = 0; i < path.size();) {
    if (path[i] != '{') {
      out += path[i] == '.' ? std::string("\\.") : std::string(1, path[i]);
      ++i;
      continue;
    }
    // Find the matching close brace (patterns hold braces of their own).
    size_t colon = path.find(':', i);
    // Counts the braces opened inside the pattern. In "{t:[a-z]{0,9}}" the inner '{' raises depth
    // to 1, the first '}' finds 1 and lowers it to 0, and the second '}' finds 0 and ends the
    // variable.
    int depth = 0;
    size_t j = colon + 1;
    for (; j < path.size(); ++j) {
      if (path[j] == '{') ++depth;
      if (path[j] == '}' && depth-- == 0) break;
    }
    // The group keeps an alternation inside its own path segment. The manifest route's reference
    // is "tag|digest", and without the group the '|' would split the whole expression in two.
    out += "(?:" + path.substr(colon + 1, j - colon - 1) + ")";
    i = j + 1;
  }
  return std::regex("^" + out + "$");
}

TEST(Routes, TheTableListsEveryRouteInOrderWithItsMethodsAndForms) {
  struct Case {
    std::string name, entity;
    std::vector<std::pair<std::string, size_t>> methods;  // method, number of forms
  } cases[] = {
      {RouteNameBase, "Base", {{"GET", 1}}},
      {RouteNameTags, "Tags", {{"GET", 2}}},
      {RouteNameManifest, "Manifest", {{"GET", 1}, {"PUT", 1}, {"DELETE", 1}}},
      {RouteNameBlob, "Blob", {{"GET", 2}, {"DELETE", 1}}},
      {RouteNameBlobUpload, "Initiate Blob Upload", {{"POST", 3}}},
      {RouteNameBlobUploadChunk, "Blob Upload", {{"GET", 1}, {"PATCH", 2}, {"PUT", 1}, {"DELETE", 1}}},
      {RouteNameCatalog, "Catalog", {{"GET", 2}}},
  };
  const auto& routes = RouteDescriptors();
  // Rows and routes are paired by index, so a size mismatch must stop the test before cases[i] is
  // read past its end. The method count below is asserted for the same reason.
  ASSERT_EQ(routes.size(), std::size(cases));
  for (size_t i = 0; i < routes.size(); ++i) {
    const auto& r = routes[i];
    const auto& c = cases[i];
    EXPECT_EQ(r.Name, c.name);
    EXPECT_EQ(r.Entity, c.entity);
    EXPECT_FALSE(r.Description.empty()) << r.Name;
    ASSERT_EQ(r.Methods.size(), c.methods.size()) << r.Name;
    for (size_t m = 0; m < r.Methods.size(); ++m) {
      EXPECT_EQ(r.Methods[m].Method, c.methods[m].first) << r.Name;
      EXPECT_EQ(r.Methods[m].Requests.size(), c.methods[m].second) << r.Name << " " << r.Methods[m].Method;
    }
    const auto& byName = RouteDescriptorsMap().at(r.Name);
    EXPECT_EQ(byName.Path, r.Path);
    EXPECT_EQ(byName.Methods.size(), r.Methods.size());
  }
  // Each route was found by name above, so equal sizes also show that the map holds no further
  // names and that no two routes share one.
  EXPECT_EQ(RouteDescriptorsMap().size(), routes.size());
  EXPECT_EQ(routes[3].Methods[0].Requests[1].Name, "Fetch Blob Part");
  EXPECT_EQ(routes[4].Methods[0].Requests[2].Name, "Mount Blob");
}

TEST(Routes, PathTemplatesUseTheReferenceGrammarAndTheOCIDigestFormat) {
  const std::string name = Grammar().Name.source;
  const std::string tag = Grammar().Tag.source;
  const auto& m = RouteDescriptorsMap();
  EXPECT_EQ(m.at(RouteNameBase).Path, "/v2/");
  EXPECT_EQ(m.at(RouteNameTags).Path, "/v2/{name:" + name + "}/tags/list");
  // The tag and digest patterns are joined by a bare '|'; the template's braces are what bound the
  // alternation.
  EXPECT_EQ(m.at(RouteNameManifest).Path,
            "/v2/{name:" + name + "}/manifests/{reference:" + tag + "|" + DigestRegexpText + "}");
  EXPECT_EQ(m.at(RouteNameBlob).Path, "/v2/{name:" + name + "}/blobs/{digest:" + DigestRegexpText + "}");
  EXPECT_EQ(m.at(RouteNameBlobUpload).Path, "/v2/{name:" + name + "}/blobs/uploads/");
  EXPECT_EQ(m.at(RouteNameBlobUploadChunk).Path, "/v2/{name:" + name + "}/blobs/uploads/{uuid:[a-zA-Z0-9-_.=]+}");
  EXPECT_EQ(m.at(RouteNameCatalog).Path, "/v2/_catalog");
}

TEST(Routes, PathTemplatesMatchTheURLsARegistryServes) {
  struct Case {
    std::string route, url;
    bool want;
  } cases[] = {
      {RouteNameTags, "/v2/library/ubuntu/tags/list", true},
      {RouteNameManifest, "/v2/library/ubuntu/manifests/22.04", true},
      {RouteNameManifest, "/v2/team/app/manifests/sha256:" + std::string(64, 'a'), true},
      {RouteNameManifest, "/v2/team/app/manifests/-latest", false},
      {RouteNameManifest, "/v2/team//app/manifests/latest", false},
      {RouteNameBlob, "/v2/a/b/c/blobs/sha256:abc", true},
      {RouteNameBlob, "/v2/a/blobs/latest", false},
      {RouteNameBlobUploadChunk, "/v2/a/blobs/uploads/4a5e-bc_.=", true},
      {RouteNameBlobUploadChunk, "/v2/a/blobs/uploads/a/b", false},
  };
  // The digest pattern sets no length, so "sha256:abc" passes, but it needs a ':', so "latest" is
  // no blob digest. The upload's uuid class has no '/', which rules out "a/b".
  for (const auto& c : cases) {
    const auto re = TemplateRegex(RouteDescriptorsMap().at(c.route).Path);
    EXPECT_EQ(std::regex_match(c.url, re), c.want) << c.route << " " << c.url;
  }
}

TEST(Routes, EveryRequestNamesHostAndAuthorizationAndTheCommonFailures) {
  for (const auto& r : RouteDescriptors()) {
    for (const auto& m : r.Methods) {
      for (const auto& req : m.Requests) {
        const std::string where = r.Name + " " + m.Method + " " + req.Name;
        // Asserted, because the next two checks index the first two headers.
        ASSERT_GE(req.Headers.size(), 2u) << where;
        EXPECT_EQ(req.Headers[0].Name, "Host") << where;
        EXPECT_EQ(req.Headers[1].Name, "Authorization") << where;
        EXPECT_FALSE(req.Successes.empty()) << where;
        bool unauthorized = false, tooMany = false;
        for (const auto& f : req.Failures) {
          if (f.StatusCode == 401) {
            unauthorized = true;
            // Compares the whole list, so a 401 answer that carries a second error code fails as
            // well.
            EXPECT_EQ(f.ErrorCodes, std::vector<ErrorCode>{ErrorCodeUnauthorized}) << where;
          }
          if (f.StatusCode == 429) tooMany = true;
        }
        EXPECT_TRUE(unauthorized) << where;
        EXPECT_TRUE(tooMany) << where;
        for (const auto& p : req.QueryParameters)
          if (p.Name == "n") {
            // A form that takes "n" needs at least one failure whose only code is the pagination
            // one; its other failures may carry different codes.
            bool paginated = false;
            for (const auto& f : req.Failures)
              paginated |= f.ErrorCodes == std::vector<ErrorCode>{ErrorCodePaginationNumberInvalid};
            EXPECT_TRUE(paginated) << where;
          }
      }
    }
  }
}

}  // namespace
}  // namespace engine::registry
