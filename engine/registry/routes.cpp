/*
 * Builds the table that describes the registry's HTTP API: the path pattern of each route, its
 * methods, their requests and the responses a client may get. A Common object holds the headers,
 * parameters and failures that several routes share, and one builder function per route combines
 * them with its own entries. BuildRoutes runs the builders, and two public functions keep the
 * result for the life of the program, as a list in fixed order and as a map by route name. It is
 * all descriptive data; no request is handled here.
 */
#include "engine/registry/routes.h"

#include "engine/registry/grammar.h"

namespace engine::registry {

namespace {

using Params = std::vector<ParameterDescriptor>;
using Responses = std::vector<ResponseDescriptor>;

// Sample text with placeholders, carried as it stands in the Format position of a body. In a raw
// string the tabs, spaces and line breaks are part of the value, so reindenting these lines
// changes what the table contains.
const char kErrorsBody[] = R"({
	"errors:" [
	    {
            "code": <error code>,
            "message": "<error message>",
            "detail": ...
        },
        ...
    ]
})";

// Describes the manifest body in both directions: ManifestRoute uses it for what GET returns and
// for what PUT accepts. As a raw string it keeps its layout exactly.
const char kManifestBody[] = R"({
   "name": <name>,
   "tag": <tag>,
   "fsLayers": [
      {
         "blobSum": "<digest>"
      },
      ...
    ]
   ],
   "history": <v1 images>,
   "signature": <JWS>
})";

// Gives a fresh descriptor on each call, so every failure owns its body entry. Both the shared
// failures in Common and those made by Failure go through here, which keeps the media type and
// sample the same for all of them.
BodyDescriptor ErrorsBody() { return {"application/json", kErrorsBody}; }

// Sets just the four fields a plain header needs; the others, such as Required and Examples, keep
// their defaults. Headers that carry an example, like Host and Authorization, are therefore
// written out in full in Common. The arguments are taken by value and moved on, so callers can
// pass literals.
ParameterDescriptor Header(std::string name, std::string type, std::string description, std::string format) {
  return {.Name = std::move(name),
          .Type = std::move(type),
          .Description = std::move(description),
          .Format = std::move(format)};
}

// The pieces every route shares, built from the grammar's patterns.
struct Common {
  // Sent with the requests of every route. It comes first in each header list, before the
  // authorization.
  ParameterDescriptor host = {.Name = "Host",
                              .Type = "string",
                              .Description = "Standard HTTP Host Header. Should be set to the registry host.",
                              .Format = "<registry host>",
                              .Examples = {"registry-1.velkor.io"}};
  // The request side of authentication; the challenge below is the registry's side, sent when this
  // header is absent or not accepted.
  ParameterDescriptor auth = {.Name = "Authorization",
                              .Type = "string",
                              .Description = "An RFC7235 compliant authorization header.",
                              .Format = "<scheme> <token>",
                              .Examples = {"Bearer dGhpcyBpcyBhIGZha2UgYmVhcmVyIHRva2VuIQ=="}};
  // Used only in the 401 response, where it tells the client which realm, service and scope to ask
  // a token for. The values contain double quotes, so raw strings spare the escaping.
  ParameterDescriptor challenge = {
      .Name = "WWW-Authenticate",
      .Type = "string",
      .Description = "An RFC7235 compliant authentication challenge header.",
      .Format = R"(<scheme> realm="<realm>", ..."))",
      .Examples = {
          R"(Bearer realm="https://auth.velkor.io/", service="registry.velkor.io", scopes="repository:library/ubuntu:pull")"}};
  // For messages without a body, in both directions: requests such as starting a resumable upload
  // or cancelling one, and responses such as 201 for a stored manifest. It has the same header
  // name as contentLength, so choose between them by whether the message carries a body.
  ParameterDescriptor contentLengthZero =
      Header("Content-Length", "integer", "The `Content-Length` header must be zero and the body must be empty.", "0");
  // For responses with a JSON body: the tag and catalog lists and the shared access failures. Blob
  // responses describe their own length header, because their body is not JSON.
  ParameterDescriptor contentLength =
      Header("Content-Length", "integer", "Length of the JSON response body.", "<length>");
  // Sent back when an upload is started, mounted, queried or continued, so that the client can tie
  // the response to its upload. The responses that complete or cancel an upload do not list it.
  ParameterDescriptor uploadUUID =
      Header("Velkor-Upload-UUID", "uuid", "Identifies the velkor upload uuid for the current request.", "<uuid>");
  // The response header with the digest of the content. The digest a client puts into a blob's
  // path is a separate parameter, digestPath.
  ParameterDescriptor digest =
      Header("Velkor-Content-Digest", "digest", "Digest of the targeted content for the request.", "<digest>");
  // Listed only by the paginated requests. The outermost angle brackets belong to the header's
  // syntax, while the inner ones mark placeholders. If n=2 was asked and the page ends with the
  // tag b, the URL inside carries n=2 and last=b.
  ParameterDescriptor link =
      Header("Link", "link", "RFC5988 compliant rel='next' with URL to next result set, if available",
             R"(<<url>?n=<last n value>&last=<last entry from response>>; rel="next")");
  // Query parameters shared by the tag list and the catalog; both are optional. Since last names
  // an entry and the result starts after it, pages do not overlap: for the tags a, b, c and d, n=2
  // gives a and b, then n=2 with last=b gives c and d.
  Params pagination = {
      {.Name = "n",
       .Type = "integer",
       .Description = "Limit the number of entries in each response. It not present, 100 entries will be returned.",
       .Required = false,
       .Format = "<integer>"},
      {.Name = "last",
       .Type = "string",
       .Description = "Result set will include values lexically after last.",
       .Required = false,
       .Format = "<integer>"},
  };

  // This and reference are filled in the constructor, because their formats are patterns read from
  // the grammar at run time.
  ParameterDescriptor name;
  ParameterDescriptor reference;
  // Clients must treat the value as opaque. The character set in the description is repeated as a
  // pattern in the path of BlobUploadChunkRoute, so the two have to be changed together.
  ParameterDescriptor uuid = {.Name = "uuid",
                              .Type = "opaque",
                              .Description =
                                  "A uuid identifying the upload. This field can accept characters that "
                                  "match `[a-zA-Z0-9-_.=]+`.",
                              .Required = true};
  // The format is the same text that BlobRoute and ManifestRoute put into their paths, so the
  // described digest and the matched one agree.
  ParameterDescriptor digestPath = {.Name = "digest",
                                    .Type = "path",
                                    .Description = "Digest of desired blob.",
                                    .Required = true,
                                    .Format = DigestRegexpText};

  // The five responses from here on are set in the constructor body, since most of them copy
  // header members declared above.
  ResponseDescriptor unauthorized;
  // Says that the repository is unknown. A missing blob, manifest or upload has its own 404 entry
  // in the route concerned, so one request can list several responses with status 404.
  ResponseDescriptor notFound;
  ResponseDescriptor denied;
  ResponseDescriptor tooManyRequests;
  // Kept out of AccessFailures, because only requests that take n can meet it. The paginated
  // requests add it in front of their other failures.
  ResponseDescriptor invalidPagination;

  // Members with initialisers are complete before this body runs, so challenge and contentLength
  // can be copied into the responses here. Because they are copies, changing a header member
  // afterwards would not reach the responses already built from it.
  Common() {
    const auto& g = Grammar();
    // The format is the grammar's own name pattern, the same text BuildRoutes hands to the
    // builders for their paths.
    name = {.Name = "name",
            .Type = "string",
            .Description = "Name of the target repository.",
            .Required = true,
            .Format = g.Name.source};
    // Stands for the last path part of a manifest request, which may be a tag or a digest.
    reference = {.Name = "reference",
                 .Type = "string",
                 .Description = "Tag or digest of the target manifest.",
                 .Required = true,
                 .Format = g.Tag.source};
    // The only shared failure that carries the challenge header. It asks the client to
    // authenticate and try again, unlike the 403 below, which is for a client whose access does
    // not reach this repository.
    unauthorized = {.Name = "Authentication Required",
                    .Description = "The client is not authenticated.",
                    .StatusCode = 401,
                    .Headers = {challenge, contentLength},
                    .ErrorCodes = {ErrorCodeUnauthorized},
                    .Body = ErrorsBody()};
    notFound = {.Name = "No Such Repository Error",
                .Description = "The repository is not known to the registry.",
                .StatusCode = 404,
                .Headers = {contentLength},
                .ErrorCodes = {ErrorCodeNameUnknown},
                .Body = ErrorsBody()};
    // Follows the 401 in meaning: here it is permission that is lacking, so no challenge is sent
    // along.
    denied = {.Name = "Access Denied",
              .Description = "The client does not have required access to the repository.",
              .StatusCode = 403,
              .Headers = {contentLength},
              .ErrorCodes = {ErrorCodeDenied},
              .Body = ErrorsBody()};
    // Part of AccessFailures, and also listed by the base and catalog routes, which have no
    // repository but can still be called too often.
    tooManyRequests = {.Name = "Too Many Requests",
                       .Description = "The client made too many requests within a time interval.",
                       .StatusCode = 429,
                       .Headers = {contentLength},
                       .ErrorCodes = {ErrorCodeTooManyRequests},
                       .Body = ErrorsBody()};
    // The error code in the body tells the client that n was at fault, which sets this 400 apart
    // from the ones for a bad name, tag or digest.
    invalidPagination = {.Name = "Invalid pagination number",
                         .Description =
                             "The received parameter n was invalid in some way, as described by the error "
                             "code. The client should resolve the issue and retry the request.",
                         .StatusCode = 400,
                         .ErrorCodes = {ErrorCodePaginationNumberInvalid},
                         .Body = ErrorsBody()};
  }

  // The failures every request of a repository may meet.
  Responses AccessFailures() const { return {unauthorized, notFound, denied, tooManyRequests}; }
  // For requests that need no header beyond these two. A request with more headers writes out
  // host, auth and its own in one braced list instead, keeping the same order.
  Params HostAuth() const { return {host, auth}; }
};

// Puts two failure lists together, those of a first and those of b after them, and drops no
// duplicates. The first list is taken by value, so the caller's list stays as it was and a
// temporary can be reused. Calls can be nested to place entries on both sides of the access
// failures: one entry, the four of AccessFailures and two more make seven.
Responses Join(Responses a, const Responses& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A failure whose body is the standard error document and which needs no headers. An empty name
// leaves the response without a title, as several routes do. Responses without that body, such as
// the 416 for a bad range, are written out with designated initialisers instead, because this
// function attaches the body every time. Designators must follow the order in which the descriptor
// declares its fields.
ResponseDescriptor Failure(int status, std::string name, std::string description, std::vector<ErrorCode> codes) {
  return {.Name = std::move(name),
          .Description = std::move(description),
          .StatusCode = status,
          .ErrorCodes = std::move(codes),
          .Body = ErrorsBody()};
}

// The route a client calls first, to learn whether the registry speaks V2 and whether its
// credentials are accepted. A 200 answers both, a 401 says that V2 is there but a login is needed,
// and a 404 means no V2 API. No repository is involved, so it takes only the 401 and 429 from the
// shared failures and leaves out the 404 and 403 of a repository.
RouteDescriptor BaseRoute(const Common& c) {
  return {
      .Name = RouteNameBase,
      .Path = "/v2/",
      .Entity = "Base",
      .Description =
          "Base V2 API route. Typically, this can be used for lightweight version checks and to "
          "validate registry authentication.",
      .Methods = {
          {.Method = "GET",
           .Description = "Check that the endpoint implements Velkor Registry API V2.",
           .Requests = {
               {.Headers = c.HostAuth(),
                .Successes = {{.Description = "The API implements V2 protocol and is accessible.", .StatusCode = 200}},
                .Failures = {{.Description = "The registry does not implement the V2 API.", .StatusCode = 404},
                             c.unauthorized,
                             c.tooManyRequests}}}}}};
}

// Describes one GET in two variants, with and without pagination. They share the path and the
// body, and differ in the query parameters, the Link header and the extra failure for a bad n.
RouteDescriptor TagsRoute(const Common& c, const std::string& namePattern) {
  // Both variants return the same shape, so it is described once; where the next page starts is
  // told by the Link header, not by the body.
  const BodyDescriptor tags{"application/json", R"({
    "name": <name>,
    "tags": [
        <tag>,
        ...
    ]
})"};
  // The braces hold a parameter name and, after the colon, the pattern its value must match. For
  // the repository team/app the path becomes /v2/team/app/tags/list. The parameter is called name
  // here and in c.name, and the two must stay equal for the description to fit the path. The plain
  // variant lists four failures, the paginated one five.
  return {.Name = RouteNameTags,
          .Path = "/v2/{name:" + namePattern + "}/tags/list",
          .Entity = "Tags",
          .Description = "Retrieve information about tags.",
          .Methods = {{.Method = "GET",
                       .Description = "Fetch the tags under the repository identified by `name`.",
                       .Requests = {
                           {.Name = "Tags",
                            .Description = "Return all tags for the repository",
                            .Headers = c.HostAuth(),
                            .PathParameters = {c.name},
                            .Successes = {{.Description = "A list of tags for the named repository.",
                                           .StatusCode = 200,
                                           .Headers = {c.contentLength},
                                           .Body = tags}},
                            .Failures = c.AccessFailures()},
                           {.Name = "Tags Paginated",
                            .Description = "Return a portion of the tags for the specified repository.",
                            .Headers = c.HostAuth(),
                            .PathParameters = {c.name},
                            .QueryParameters = c.pagination,
                            .Successes = {{.Description = "A list of tags for the named repository.",
                                           .StatusCode = 200,
                                           .Headers = {c.contentLength, c.link},
                                           .Body = tags}},
                            .Failures = Join({c.invalidPagination}, c.AccessFailures())},
                       }}}};
}

// Describes reading, storing and deleting a manifest under one path. The tag pattern is passed in
// as well as the name pattern, because the last path part accepts either a tag or a digest.
RouteDescriptor ManifestRoute(const Common& c, const std::string& namePattern, const std::string& tagPattern) {
  // The media type is a placeholder, since manifests come in several types; for PUT the client
  // names the actual one in the Content-Type header.
  const BodyDescriptor manifest{"<media type of manifest>", kManifestBody};
  // Only the 201 of PUT uses this header; it is built up front to keep the nested initialiser
  // below readable.
  const ParameterDescriptor location =
      Header("Location", "url", "The canonical location url of the uploaded manifest.", "<url>");
  // In the path, "|" joins the tag pattern and the digest pattern inside the braces of reference,
  // so the choice covers that part alone. PUT and DELETE nest Join to put their special cases
  // after the access failures, which gives seven failures each; GET has five. A status can occur
  // twice: PUT lists a 400 for an invalid manifest and another for missing layers, and DELETE has
  // a 404 for the repository and one for the manifest. Tell them apart by name and error codes,
  // not by status.
  return {
      .Name = RouteNameManifest,
      .Path = "/v2/{name:" + namePattern + "}/manifests/{reference:" + tagPattern + "|" + DigestRegexpText + "}",
      .Entity = "Manifest",
      .Description = "Create, update, delete and retrieve manifests.",
      .Methods = {
          {.Method = "GET",
           .Description = "Fetch the manifest identified by `name` and `reference` where `reference` can be a tag "
                          "or digest. A `HEAD` request can also be issued to this endpoint to obtain resource "
                          "information without receiving all data.",
           .Requests = {{.Headers = c.HostAuth(),
                         .PathParameters = {c.name, c.reference},
                         .Successes = {{.Description = "The manifest identified by `name` and `reference`. The "
                                                       "contents can be used to identify and resolve resources "
                                                       "required to run the specified image.",
                                        .StatusCode = 200,
                                        .Headers = {c.digest},
                                        .Body = manifest}},
                         .Failures = Join({Failure(400, "", "The name or reference was invalid.",
                                                   {ErrorCodeNameInvalid, ErrorCodeTagInvalid})},
                                          c.AccessFailures())}}},
          {.Method = "PUT",
           .Description = "Put the manifest identified by `name` and `reference` where `reference` can be a tag or "
                          "digest.",
           .Requests = {{.Headers = {c.host, c.auth,
                                     Header("Content-Type", "string", "The media type of the manifest.",
                                            "<media type of manifest>")},
                         .PathParameters = {c.name, c.reference},
                         .Body = manifest,
                         .Successes = {{.Description = "The manifest has been accepted by the registry and is "
                                                       "stored under the specified `name` and `tag`.",
                                        .StatusCode = 201,
                                        .Headers = {location, c.contentLengthZero, c.digest}}},
                         .Failures = Join(
                             Join({Failure(400, "Invalid Manifest",
                                           "The received manifest was invalid in some way, as described by the error "
                                           "codes. The client should resolve the issue and retry the request.",
                                           {ErrorCodeNameInvalid, ErrorCodeTagInvalid, ErrorCodeManifestInvalid,
                                            ErrorCodeManifestUnverified, ErrorCodeBlobUnknown})},
                                  c.AccessFailures()),
                             {{.Name = "Missing Layer(s)",
                               .Description = "One or more layers may be missing during a manifest upload. If so, "
                                              "the missing layers will be enumerated in the error response.",
                               .StatusCode = 400,
                               .ErrorCodes = {ErrorCodeBlobUnknown},
                               .Body = {"application/json", R"({
    "errors:" [{
            "code": "BLOB_UNKNOWN",
            "message": "blob unknown to registry",
            "detail": {
                "digest": "<digest>"
            }
        },
        ...
    ]
})"}},
                              Failure(405, "Not allowed",
                                      "Manifest put is not allowed because the registry is configured as a "
                                      "pull-through cache or for some other reason",
                                      {ErrorCodeUnsupported})})}}},
          {.Method = "DELETE",
           .Description = "Delete the manifest or tag identified by `name` and `reference` where `reference` can be "
                          "a tag or digest. Note that a manifest can _only_ be deleted by digest.",
           .Requests = {{.Headers = c.HostAuth(),
                         .PathParameters = {c.name, c.reference},
                         .Successes = {{.StatusCode = 202}},
                         .Failures = Join(
                             Join({Failure(400, "Invalid Name or Reference",
                                           "The specified `name` or `reference` were invalid and the delete was "
                                           "unable to proceed.",
                                           {ErrorCodeNameInvalid, ErrorCodeTagInvalid})},
                                  c.AccessFailures()),
                             {Failure(404, "Unknown Manifest",
                                      "The specified `name` or `reference` are unknown to the registry and the "
                                      "delete was unable to proceed. Clients can assume the manifest or tag was "
                                      "already deleted if this response is returned.",
                                      {ErrorCodeNameUnknown, ErrorCodeManifestUnknown}),
                              Failure(405, "Not allowed",
                                      "Manifest or tag delete is not allowed because the registry is configured as "
                                      "a pull-through cache or `delete` has been disabled.",
                                      {ErrorCodeUnsupported})})}}},
      }};
}

// Describes fetching a blob, whole or in part, and deleting it. Blobs are addressed by digest
// only, so unlike manifests there is no tag in the path and no method here to store one; that is
// the work of the two upload routes.
RouteDescriptor BlobRoute(const Common& c, const std::string& namePattern) {
  // Used for the full content with status 200 and for a range with 206.
  const BodyDescriptor blob{"application/octet-stream", "<blob binary data>"};
  // Shared by the two GET requests. DELETE has an entry of its own with the same two codes,
  // because it gives the failure a title.
  const ResponseDescriptor badName = Failure(
      400, "",
      "There was a problem with the request that needs to be addressed by the client, such as an invalid `name` or "
      "`tag`.",
      {ErrorCodeNameInvalid, ErrorCodeDigestInvalid});
  // Shared by both GET requests and DELETE. It stands beside the repository's own 404 in
  // AccessFailures, and its second code tells a missing blob from a missing repository.
  const ResponseDescriptor unknownBlob =
      Failure(404, "", "The blob, identified by `name` and `digest`, is unknown to the registry.",
              {ErrorCodeNameUnknown, ErrorCodeBlobUnknown});
  // GET is split into two requests according to the Range header. Without it, the registry either
  // sends the content with 200 or points to another location with 307. With it, the answer is 206,
  // or 416 for a range that cannot be met. Range ends are inclusive: for a blob of 1000 bytes,
  // bytes=0-99 gives a Content-Length of 100 and a Content-Range of bytes 0-99/1000.
  return {
      .Name = RouteNameBlob,
      .Path = "/v2/{name:" + namePattern + "}/blobs/{digest:" + DigestRegexpText + "}",
      .Entity = "Blob",
      .Description =
          "Operations on blobs identified by `name` and `digest`. Used to fetch or delete layers by "
          "digest.",
      .Methods = {
          {.Method = "GET",
           .Description = "Retrieve the blob from the registry identified by `digest`. A `HEAD` request can also be "
                          "issued to this endpoint to obtain resource information without receiving all data.",
           .Requests =
               {
                   {.Name = "Fetch Blob",
                    .Headers = c.HostAuth(),
                    .PathParameters = {c.name, c.digestPath},
                    .Successes = {{.Description = "The blob identified by `digest` is available. The blob content "
                                                  "will be present in the body of the request.",
                                   .StatusCode = 200,
                                   .Headers = {Header("Content-Length", "integer",
                                                      "The length of the requested blob content.", "<length>"),
                                               c.digest},
                                   .Body = blob},
                                  {.Description = "The blob identified by `digest` is available at the provided "
                                                  "location.",
                                   .StatusCode = 307,
                                   .Headers = {Header("Location", "url",
                                                      "The location where the layer should be accessible.",
                                                      "<blob location>"),
                                               c.digest}}},
                    .Failures = Join({badName, unknownBlob}, c.AccessFailures())},
                   {.Name = "Fetch Blob Part",
                    .Description =
                        "This endpoint may also support RFC7233 compliant range requests. Support can be "
                        "detected by issuing a HEAD request. If the header `Accept-Range: bytes` is returned, "
                        "range requests can be used to fetch partial content.",
                    .Headers = {c.host, c.auth,
                                Header("Range", "string", "HTTP Range header specifying blob chunk.",
                                       "bytes=<start>-<end>")},
                    .PathParameters = {c.name, c.digestPath},
                    .Successes = {{.Description = "The blob identified by `digest` is available. The specified chunk "
                                                  "of blob content will be present in the body of the request.",
                                   .StatusCode = 206,
                                   .Headers = {Header("Content-Length", "integer",
                                                      "The length of the requested blob chunk.", "<length>"),
                                               Header("Content-Range", "byte range", "Content range of blob chunk.",
                                                      "bytes <start>-<end>/<size>")},
                                   .Body = blob}},
                    .Failures = Join({badName,
                                      unknownBlob,
                                      {.Description = "The range specification cannot be satisfied for the requested "
                                                      "content. This can happen when the range is not formatted "
                                                      "correctly or if the range is outside of the valid size of the "
                                                      "content.",
                                       .StatusCode = 416}},
                                     c.AccessFailures())},
               }},
          {.Method = "DELETE",
           .Description = "Delete the blob identified by `name` and `digest`",
           .Requests = {{.Headers = c.HostAuth(),
                         .PathParameters = {c.name, c.digestPath},
                         .Successes = {{.StatusCode = 202,
                                        .Headers = {Header("Content-Length", "integer", "0", "0"), c.digest}}},
                         .Failures = Join(
                             {Failure(400, "Invalid Name or Digest", "",
                                      {ErrorCodeDigestInvalid, ErrorCodeNameInvalid}),
                              unknownBlob,
                              Failure(405, "Not allowed",
                                      "Blob delete is not allowed because the registry is configured "
                                      "as a pull-through cache or `delete` has been disabled",
                                      {ErrorCodeUnsupported})},
                             c.AccessFailures())}}},
      }};
}

// Describes the one POST that starts an upload. What it does depends on the query: with digest the
// body is the whole blob, with mount and from a blob of another repository is reused, and without
// them a resumable upload begins, to be continued through BlobUploadChunkRoute.
RouteDescriptor BlobUploadRoute(const Common& c, const std::string& namePattern) {
  // All three requests list this first among their failures.
  const ResponseDescriptor invalid =
      Failure(400, "Invalid Name or Digest", "", {ErrorCodeDigestInvalid, ErrorCodeNameInvalid});
  // For the monolithic upload and the mount, where the blob exists as soon as the request
  // succeeds. The resumable request describes its own Location, which points to the upload and not
  // to a blob.
  const ParameterDescriptor blobLocation = Header("Location", "url", "", "<blob location>");
  // The path ends in "/" and has no uuid yet, since the registry hands that out in the answer. The
  // status shows how far things are: 201 means that the blob is stored, 202 that an upload is open
  // and must still be completed. Only the resumable request leaves out the 405, so it lists five
  // failures while the other two list six.
  return {
      .Name = RouteNameBlobUpload,
      .Path = "/v2/{name:" + namePattern + "}/blobs/uploads/",
      .Entity = "Initiate Blob Upload",
      .Description =
          "Initiate a blob upload. This endpoint can be used to create resumable uploads or monolithic "
          "uploads.",
      .Methods = {
          {.Method = "POST",
           .Description = "Initiate a resumable blob upload. If successful, an upload location will be provided to "
                          "complete the upload. Optionally, if the `digest` parameter is present, the request body "
                          "will be used to complete the upload in a single request.",
           .Requests = {
               {.Name = "Initiate Monolithic Blob Upload",
                .Description = "Upload a blob identified by the `digest` parameter in single request. This upload "
                               "will not be resumable unless a recoverable error is returned.",
                .Headers = {c.host, c.auth, Header("Content-Length", "integer", "", "<length of blob>")},
                .PathParameters = {c.name},
                .QueryParameters = {{.Name = "digest",
                                     .Type = "query",
                                     .Description = "Digest of uploaded blob. If present, the upload will be "
                                                    "completed, in a single request, with contents of the request "
                                                    "body as the resulting blob.",
                                     .Format = "<digest>"}},
                .Body = {"application/octect-stream", "<binary data>"},
                .Successes = {{.Description = "The blob has been created in the registry and is available at the "
                                              "provided location.",
                               .StatusCode = 201,
                               .Headers = {blobLocation, c.contentLengthZero, c.uploadUUID}}},
                .Failures = Join({invalid, Failure(405, "Not allowed",
                                                   "Blob upload is not allowed because the registry is configured as "
                                                   "a pull-through cache or for some other reason",
                                                   {ErrorCodeUnsupported})},
                                 c.AccessFailures())},
               {.Name = "Initiate Resumable Blob Upload",
                .Description = "Initiate a resumable blob upload with an empty request body.",
                .Headers = {c.host, c.auth, c.contentLengthZero},
                .PathParameters = {c.name},
                .Successes = {{.Description = "The upload has been created. The `Location` header must be used to "
                                              "complete the upload. The response should be identical to a `GET` "
                                              "request on the contents of the returned `Location` header.",
                               .StatusCode = 202,
                               .Headers = {c.contentLengthZero,
                                           Header("Location", "url",
                                                  "The location of the created upload. Clients should use the "
                                                  "contents verbatim to complete the upload, adding parameters where "
                                                  "required.",
                                                  "/v2/<name>/blobs/uploads/<uuid>"),
                                           Header("Range", "header",
                                                  "Range header indicating the progress of the upload. When starting "
                                                  "an upload, it will return an empty range, since no content has "
                                                  "been received.",
                                                  "0-0"),
                                           c.uploadUUID}}},
                .Failures = Join({invalid}, c.AccessFailures())},
               {.Name = "Mount Blob",
                .Description = "Mount a blob identified by the `mount` parameter from another repository.",
                .Headers = {c.host, c.auth, c.contentLengthZero},
                .PathParameters = {c.name},
                .QueryParameters = {{.Name = "mount",
                                     .Type = "query",
                                     .Description = "Digest of blob to mount from the source repository.",
                                     .Format = "<digest>"},
                                    {.Name = "from",
                                     .Type = "query",
                                     .Description = "Name of the source repository.",
                                     .Format = "<repository name>"}},
                .Successes = {{.Description = "The blob has been mounted in the repository and is available at the "
                                              "provided location.",
                               .StatusCode = 201,
                               .Headers = {blobLocation, c.contentLengthZero, c.uploadUUID}}},
                .Failures = Join({invalid, Failure(405, "Not allowed",
                                                   "Blob mount is not allowed because the registry is configured as "
                                                   "a pull-through cache or for some other reason",
                                                   {ErrorCodeUnsupported})},
                                 c.AccessFailures())},
           }}}};
}

// Describes the life of an open upload: GET asks how far it has come, PATCH adds data, PUT
// completes it and DELETE gives it up. The client gets the address from the Location header of the
// request that started the upload and has to take the newest one after each step.
RouteDescriptor BlobUploadChunkRoute(const Common& c, const std::string& namePattern) {
  // Used by GET and both forms of PATCH. PUT lists one more code and DELETE has another text, so
  // those two build their own 400.
  const ResponseDescriptor restart =
      Failure(400, "", "There was an error processing the upload and it must be restarted.",
              {ErrorCodeDigestInvalid, ErrorCodeNameInvalid, ErrorCodeBlobUploadInvalid});
  // Shared by GET, PATCH and PUT, where losing the upload means starting again. For DELETE the
  // same status is harmless, as the upload is gone either way, and so that method words its own
  // entry.
  const ResponseDescriptor unknown = Failure(
      404, "", "The upload is unknown to the registry. The upload must be restarted.", {ErrorCodeBlobUploadUnknown});
  // Returned by both forms of PATCH. The Location that PUT returns is a different thing, the final
  // place of the blob, and is described there.
  const ParameterDescriptor uploadLocation =
      Header("Location", "url",
             "The location of the upload. Clients should assume this changes after each request. Clients should use "
             "the contents verbatim to complete the upload, adding parameters where required.",
             "/v2/<name>/blobs/uploads/<uuid>");
  // Returned by GET and both forms of PATCH. The client reads from it where to go on after an
  // interruption, since the offset is that of the last byte received.
  const ParameterDescriptor progress =
      Header("Range", "header", "Range indicating the current progress of the upload.", "0-<offset>");
  // The body of both PATCH requests and of PUT, where it may be empty if all the data has already
  // been sent.
  const BodyDescriptor data{"application/octet-stream", "<binary data>"};
  // The pattern after uuid contains no "/" and needs at least one character, so the value is a
  // single path part and the bare uploads path belongs to BlobUploadRoute. PATCH has two forms: a
  // plain stream, and a chunk that states its place in Content-Range. If 100 bytes have arrived,
  // the progress reads 0-99 and the next chunk starts at 100; one that does not fit is answered
  // with 416. The digest is required only by PUT, because the whole content is known only at the
  // end.
  return {
      .Name = RouteNameBlobUploadChunk,
      .Path = "/v2/{name:" + namePattern + "}/blobs/uploads/{uuid:[a-zA-Z0-9-_.=]+}",
      .Entity = "Blob Upload",
      .Description =
          "Interact with blob uploads. Clients should never assemble URLs for this endpoint and should "
          "only take it through the `Location` header on related API requests. The `Location` header and "
          "its parameters should be preserved by clients, using the latest value returned via upload "
          "related API calls.",
      .Methods = {
          {.Method = "GET",
           .Description = "Retrieve status of upload identified by `uuid`. The primary purpose of this endpoint is "
                          "to resolve the current status of a resumable upload.",
           .Requests = {{.Description = "Retrieve the progress of the current upload, as reported by the `Range` "
                                        "header.",
                         .Headers = c.HostAuth(),
                         .PathParameters = {c.name, c.uuid},
                         .Successes = {{.Name = "Upload Progress",
                                        .Description = "The upload is known and in progress. The last received "
                                                       "offset is available in the `Range` header.",
                                        .StatusCode = 204,
                                        .Headers = {progress, c.contentLengthZero, c.uploadUUID}}},
                         .Failures = Join({restart, unknown}, c.AccessFailures())}}},
          {.Method = "PATCH",
           .Description = "Upload a chunk of data for the specified upload.",
           .Requests =
               {
                   {.Name = "Stream upload",
                    .Description = "Upload a stream of data to upload without completing the upload.",
                    .Headers = c.HostAuth(),
                    .PathParameters = {c.name, c.uuid},
                    .Body = data,
                    .Successes = {{.Name = "Data Accepted",
                                   .Description = "The stream of data has been accepted and the current progress is "
                                                  "available in the range header. The updated upload location is "
                                                  "available in the `Location` header.",
                                   .StatusCode = 204,
                                   .Headers = {uploadLocation, progress, c.contentLengthZero, c.uploadUUID}}},
                    .Failures = Join({restart, unknown}, c.AccessFailures())},
                   {.Name = "Chunked upload",
                    .Description = "Upload a chunk of data to specified upload without completing the upload. The data "
                                   "will be uploaded to the specified Content Range.",
                    .Headers = {c.host, c.auth,
                                Header("Content-Range", "header",
                                       "Range of bytes identifying the desired block of content represented by the "
                                       "body. Start must the end offset retrieved via status check plus one. Note that "
                                       "this is a non-standard use of the `Content-Range` header.",
                                       "<start of range>-<end of range, inclusive>"),
                                Header("Content-Length", "integer",
                                       "Length of the chunk being uploaded, corresponding the length of the request "
                                       "body.",
                                       "<length of chunk>")},
                    .PathParameters = {c.name, c.uuid},
                    .Body = data,
                    .Successes = {{.Name = "Chunk Accepted",
                                   .Description = "The chunk of data has been accepted and the current progress is "
                                                  "available in the range header. The updated upload location is "
                                                  "available in the `Location` header.",
                                   .StatusCode = 204,
                                   .Headers = {uploadLocation, progress, c.contentLengthZero, c.uploadUUID}}},
                    .Failures = Join({restart,
                                      unknown,
                                      {.Description = "The `Content-Range` specification cannot be accepted, either "
                                                      "because it does not overlap with the current progress or it is "
                                                      "invalid.",
                                       .StatusCode = 416}},
                                     c.AccessFailures())},
               }},
          {.Method = "PUT",
           .Description = "Complete the upload specified by `uuid`, optionally appending the body as the final "
                          "chunk.",
           .Requests = {{.Description = "Complete the upload, providing all the data in the body, if necessary. A "
                                        "request without a body will just complete the upload with previously "
                                        "uploaded content.",
                         .Headers = {c.host, c.auth,
                                     Header("Content-Length", "integer",
                                            "Length of the data being uploaded, corresponding to the length of the "
                                            "request body. May be zero if no data is provided.",
                                            "<length of data>")},
                         .PathParameters = {c.name, c.uuid},
                         .QueryParameters = {{.Name = "digest",
                                              .Type = "string",
                                              .Description = "Digest of uploaded blob.",
                                              .Required = true,
                                              .Format = "<digest>"}},
                         .Body = data,
                         .Successes = {{.Name = "Upload Complete",
                                        .Description = "The upload has been completed and accepted by the registry. "
                                                       "The canonical location will be available in the `Location` "
                                                       "header.",
                                        .StatusCode = 204,
                                        .Headers = {Header("Location", "url",
                                                           "The canonical location of the blob for retrieval",
                                                           "<blob location>"),
                                                    Header("Content-Range", "header",
                                                           "Range of bytes identifying the desired block of content "
                                                           "represented by the body. Start must match the end of "
                                                           "offset retrieved via status check. Note that this is a "
                                                           "non-standard use of the `Content-Range` header.",
                                                           "<start of range>-<end of range, inclusive>"),
                                                    c.contentLengthZero, c.digest}}},
                         .Failures = Join({Failure(400, "",
                                                   "There was an error processing the upload and it must be "
                                                   "restarted.",
                                                   {ErrorCodeDigestInvalid, ErrorCodeNameInvalid,
                                                    ErrorCodeBlobUploadInvalid, ErrorCodeUnsupported}),
                                           unknown},
                                          c.AccessFailures())}}},
          {.Method = "DELETE",
           .Description = "Cancel outstanding upload processes, releasing associated resources. If this is not "
                          "called, the unfinished uploads will eventually timeout.",
           .Requests = {{.Description = "Cancel the upload specified by `uuid`.",
                         .Headers = {c.host, c.auth, c.contentLengthZero},
                         .PathParameters = {c.name, c.uuid},
                         .Successes = {{.Name = "Upload Deleted",
                                        .Description = "The upload has been successfully deleted.",
                                        .StatusCode = 204,
                                        .Headers = {c.contentLengthZero}}},
                         .Failures = Join({Failure(400, "",
                                                   "An error was encountered processing the delete. The client may "
                                                   "ignore this error.",
                                                   {ErrorCodeNameInvalid, ErrorCodeBlobUploadInvalid}),
                                           Failure(404, "",
                                                   "The upload is unknown to the registry. The client may ignore "
                                                   "this error and assume the upload has been deleted.",
                                                   {ErrorCodeBlobUploadUnknown})},
                                          c.AccessFailures())}}},
      }};
}

// Describes the list of repositories. It belongs to no single repository, so there is no name
// parameter, and AccessFailures is not used, as its 404 and 403 speak about one repository.
RouteDescriptor CatalogRoute(const Common& c) {
  // The first request asks for everything, yet the registry may cut the answer short; the second
  // asks for a given portion. The second adds the query parameters, the Link header, a next entry
  // in the body and the failure for a bad n, which makes three failures against two.
  return {.Name = RouteNameCatalog,
          .Path = "/v2/_catalog",
          .Entity = "Catalog",
          .Description =
              "List a set of available repositories in the local registry cluster. Does not provide any "
              "indication of what may be available upstream. Applications can only determine if a "
              "repository is available but not if it is not available.",
          .Methods = {{.Method = "GET",
                       .Description = "Retrieve a sorted, json list of repositories available in the registry.",
                       .Requests = {
                           {.Name = "Catalog Fetch",
                            .Description = "Request an unabridged list of repositories available. The "
                                           "implementation may impose a maximum limit and return a partial set "
                                           "with pagination links.",
                            .Headers = c.HostAuth(),
                            .Successes = {{.Description = "Returns the unabridged list of repositories as a json "
                                                          "response.",
                                           .StatusCode = 200,
                                           .Headers = {c.contentLength},
                                           .Body = {"application/json", R"({
	"repositories": [
		<name>,
		...
	]
})"}}},
                            .Failures = {c.unauthorized, c.tooManyRequests}},
                           {.Name = "Catalog Fetch Paginated",
                            .Description = "Return the specified portion of repositories.",
                            .Headers = c.HostAuth(),
                            .QueryParameters = c.pagination,
                            .Successes = {{.StatusCode = 200,
                                           .Headers = {c.contentLength, c.link},
                                           .Body = {"application/json", R"({
	"repositories": [
		<name>,
		...
	]
	"next": "<url>?last=<name>&n=<last value of n>"
})"}}},
                            .Failures = {c.invalidPagination, c.unauthorized, c.tooManyRequests}},
                       }}}};
}

// Puts the whole table together. It is costly enough to matter only once, and RouteDescriptors
// calls it from the initialiser of a static, so it runs a single time.
std::vector<RouteDescriptor> BuildRoutes() {
  // One object serves all the builders, which take it by constant reference and copy out what they
  // need. It can therefore go away when this function returns.
  const Common c;
  // The source text of the pattern, not a compiled expression, because it is spliced into the path
  // strings.
  const std::string name = Grammar().Name.source;
  // Passed to ManifestRoute alone, the only route whose path can hold a tag.
  const std::string tag = Grammar().Tag.source;
  // This order is the one callers of RouteDescriptors see. A new route needs its builder added
  // here, and a name not yet in use, as the map keeps one entry per name.
  return {BaseRoute(c),       TagsRoute(c, name),       ManifestRoute(c, name, tag),
          BlobRoute(c, name), BlobUploadRoute(c, name), BlobUploadChunkRoute(c, name),
          CatalogRoute(c)};
}

// Built at start, before the program's own code runs.
[[maybe_unused]] const bool kStartup = (RouteDescriptorsMap(), true);

}  // namespace

// The list in the order of BuildRoutes. The reference stays valid while the program runs, and
// callers share the one list.
const std::vector<RouteDescriptor>& RouteDescriptors() {
  // Built on the first call and by one thread only, as the language guarantees for a static inside
  // a function; other callers wait until it is complete. That first call normally comes from
  // kStartup, by way of the map.
  static const std::vector<RouteDescriptor> routes = BuildRoutes();
  return routes;
}

// The same descriptors, found by route name. A name that is not there should be looked up with
// find or at, since operator[] does not work on a constant map.
const std::map<std::string, RouteDescriptor>& RouteDescriptorsMap() {
  // Filled inside a lambda that is called at once, so that the map can be constant and still be
  // built by a loop. It asks RouteDescriptors for the list, which builds it if need be, so the two
  // functions may be called in either order.
  static const std::map<std::string, RouteDescriptor> byName = [] {
    std::map<std::string, RouteDescriptor> m;
    // Stores a copy of each descriptor, independent of the list. If two routes had the same name,
    // emplace would keep the first and silently pass over the second.
    for (const auto& r : RouteDescriptors()) m.emplace(r.Name, r);
    return m;
  }();
  return byName;
}

}  // namespace engine::registry
