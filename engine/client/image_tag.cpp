// Giving an image another name.
#include "engine/client/client.h"
#include "engine/client/request_body.h"
#include "engine/client/response.h"
#include "engine/registry/reference.h"

namespace engine::client {

namespace {

base::Error invalidReference(std::string_view text, const base::Error& err) {
  return base::WrapWithText(err, fmt::format("Error parsing reference: {} is not a valid repository/tag: {}",
                                             base::Quote(text), err.Message()));
}

}  // namespace

base::Error Client::ImageTag(const base::Context& ctx, std::string_view source, std::string_view target) {
  // The source is parsed only to reject bad text. The parsed form is dropped, and the path below
  // carries the source exactly as given.
  if (auto src = engine::registry::ParseAnyReference(source); !src) return invalidReference(source, src.error());
  auto ref = engine::registry::ParseNormalizedNamed(target);
  if (!ref) return invalidReference(target, ref.error());
  if (ref->IsDigested()) return base::New("refusing to create a tag with a digest reference");
  // A target without a tag gets "latest", so tagging as "app" sends tag=latest, and the repo key
  // holds the name without its tag.
  engine::registry::Reference tagged = engine::registry::TagNameOnly(*ref);
  base::url::Values query;
  query.Set("repo", tagged.Name());
  query.Set("tag", tagged.Tag());
  ServerResponse r = post(ctx, "/images/" + std::string(source) + "/tag", query, nullptr);
  // Nothing reads the body, so it is closed here on success and failure alike before the error is
  // returned.
  ensureReaderClosed(r.resp);
  return r.err;
}

}  // namespace engine::client
