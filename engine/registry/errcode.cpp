/*
 * Keeps the table that ties each registry error code to its text value, message, description and
 * HTTP status, and builds errors from it. One ErrorRegistry, reached through Errors(), holds the
 * entries by code, by value and by group; RegisterLocked is the single place that adds to all
 * three, so they stay in step. ErrorCode is just a number, and its methods look up the descriptor
 * each time they are called. Going the other way, text from JSON is turned back into a code by
 * value. Lookups do not fail: whatever is not registered is treated as UNKNOWN.
 */
#include "engine/registry/errcode.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/check.h"
#include "base/json/codec.h"
#include "base/strings.h"

namespace engine::registry {

namespace {

struct Registered {
  std::string group;
  ErrorDescriptor descriptor;
};

// The table of codes. Filled at start (kStartup below) and only read
// afterwards; the lock keeps a late Register safe all the same.
class ErrorRegistry {
 public:
  ErrorRegistry();

  ErrorCode Register(std::string_view group, ErrorDescriptor d) {
    std::lock_guard<std::mutex> lk(mu_);
    return RegisterLocked(group, std::move(d));
  }

  // The descriptor of code, or UNKNOWN's.
  const ErrorDescriptor& Find(ErrorCode code) const {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = by_code_.find(code.Value());
    // The constructor registers UNKNOWN first and nothing is ever erased, so this second lookup
    // finds an entry.
    if (it == by_code_.end()) it = by_code_.find(ErrorCodeUnknown.Value());
    // The reference is used after the lock is released. That holds because entries are neither
    // changed nor removed once added.
    return it->second;
  }

  // The match is exact, including case: "DENIED" finds its code, "denied" gives ErrorCodeUnknown.
  ErrorCode FindValue(std::string_view value) const {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = by_value_.find(std::string(value));
    return it == by_value_.end() ? ErrorCodeUnknown : it->second;
  }

  // Gives copies in the order of registration, and an empty list for a group nobody registered.
  std::vector<ErrorDescriptor> Group(std::string_view group) const {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = by_group_.find(std::string(group));
    if (it == by_group_.end()) return {};
    std::vector<ErrorDescriptor> out;
    // at() cannot throw here, since RegisterLocked enters a code in by_code_ whenever it adds it
    // to a group.
    for (int code : it->second) out.push_back(by_code_.at(code));
    return out;
  }

  // Walks the map by ascending code, which is also the order of registration.
  std::vector<ErrorDescriptor> All() const {
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<ErrorDescriptor> out;
    for (const auto& [code, d] : by_code_) out.push_back(d);
    return out;
  }

 private:
  [[noreturn]] static void Abort(const std::string& why) {
    // A fault of the tables themselves: nothing sensible can run on.
    base::FatalMessage(why);
  }

  // Gives d the next free code and enters it in the three maps. The caller must hold mu_, except
  // the constructor, whose object no other thread can reach yet. Both duplicate checks come before
  // the first insertion and end the process, so a value can never lead to two codes.
  ErrorCode RegisterLocked(std::string_view group, ErrorDescriptor d) {
    const ErrorCode code(next_code_);
    if (by_value_.count(d.Value)) Abort(fmt::format("ErrorValue {} is already registered", base::Quote(d.Value)));
    if (by_code_.count(code.Value())) Abort(fmt::format("ErrorCode {} is already registered", code.Value()));
    // Replaces whatever Code the caller had set; the table alone hands out numbers.
    d.Code = code;
    by_value_.emplace(d.Value, code);
    by_group_[std::string(group)].push_back(code.Value());
    // d is moved from here, so the uses of d.Value have to come before.
    by_code_.emplace(code.Value(), std::move(d));
    ++next_code_;
    return code;
  }

  // Mutable because the const lookups lock it too.
  mutable std::mutex mu_;
  // The next code to hand out. The first row gets 1000, and the 19 start-up rows end at 1018, so
  // the first later Register gets 1019.
  int next_code_ = 1000;
  // std::map: references stay valid while later codes are added.
  std::map<int, ErrorDescriptor> by_code_;
  // The reverse of by_code_, used to read codes from text.
  std::map<std::string, ErrorCode> by_value_;
  // Codes only, in order of registration; the descriptors stay in by_code_.
  std::map<std::string, std::vector<int>> by_group_;
};

// The start-up table; its order gives the codes (see errcode.h).
ErrorRegistry::ErrorRegistry() {
  struct Row {
    const char* group;
    // The constant this row must come out as, compared after registration.
    ErrorCode want;
    const char* value;
    const char* message;
    const char* description;
    int status;
  };
  const Row rows[] = {
      {ErrGroupErrcode, ErrorCodeUnknown, "UNKNOWN", "unknown error",
       "Generic error returned when the error does not have an API classification.", 500},
      {ErrGroupErrcode, ErrorCodeUnsupported, "UNSUPPORTED", "The operation is unsupported.",
       "The operation was unsupported due to a missing implementation or invalid set of parameters.", 405},
      {ErrGroupErrcode, ErrorCodeUnauthorized, "UNAUTHORIZED", "authentication required",
       "The access controller was unable to authenticate the client. Often this will be accompanied by a "
       "Www-Authenticate HTTP response header indicating how to authenticate.",
       401},
      {ErrGroupErrcode, ErrorCodeDenied, "DENIED", "requested access to the resource is denied",
       "The access controller denied access for the operation on a resource.", 403},
      {ErrGroupErrcode, ErrorCodeUnavailable, "UNAVAILABLE", "service unavailable",
       "Returned when a service is not available", 503},
      {ErrGroupErrcode, ErrorCodeTooManyRequests, "TOOMANYREQUESTS", "too many requests",
       "Returned when a client attempts to contact a service too many times", 429},
      {ErrGroupV2, ErrorCodeDigestInvalid, "DIGEST_INVALID", "provided digest did not match uploaded content",
       "When a blob is uploaded, the registry will check that the content matches the digest provided by the "
       "client. The error may include a detail structure with the key \"digest\", including the invalid digest "
       "string. This error may also be returned when a manifest includes an invalid layer digest.",
       400},
      {ErrGroupV2, ErrorCodeSizeInvalid, "SIZE_INVALID", "provided length did not match content length",
       "When a layer is uploaded, the provided size will be checked against the uploaded content. If they do not "
       "match, this error will be returned.",
       400},
      {ErrGroupV2, ErrorCodeNameInvalid, "NAME_INVALID", "invalid repository name",
       "Invalid repository name encountered either during manifest validation or any API operation.", 400},
      {ErrGroupV2, ErrorCodeTagInvalid, "TAG_INVALID", "manifest tag did not match URI",
       "During a manifest upload, if the tag in the manifest does not match the uri tag, this error will be "
       "returned.",
       400},
      {ErrGroupV2, ErrorCodeNameUnknown, "NAME_UNKNOWN", "repository name not known to registry",
       "This is returned if the name used during an operation is unknown to the registry.", 404},
      {ErrGroupV2, ErrorCodeManifestUnknown, "MANIFEST_UNKNOWN", "manifest unknown",
       "This error is returned when the manifest, identified by name and tag is unknown to the repository.", 404},
      {ErrGroupV2, ErrorCodeManifestInvalid, "MANIFEST_INVALID", "manifest invalid",
       "During upload, manifests undergo several checks ensuring validity. If those checks fail, this error may be "
       "returned, unless a more specific error is included. The detail will contain information the failed "
       "validation.",
       400},
      {ErrGroupV2, ErrorCodeManifestUnverified, "MANIFEST_UNVERIFIED", "manifest failed signature verification",
       "During manifest upload, if the manifest fails signature verification, this error will be returned.", 400},
      {ErrGroupV2, ErrorCodeManifestBlobUnknown, "MANIFEST_BLOB_UNKNOWN", "blob unknown to registry",
       "This error may be returned when a manifest blob is unknown to the registry.", 400},
      {ErrGroupV2, ErrorCodeBlobUnknown, "BLOB_UNKNOWN", "blob unknown to registry",
       "This error may be returned when a blob is unknown to the registry in a specified repository. This can be "
       "returned with a standard get or if a manifest references an unknown layer during upload.",
       404},
      {ErrGroupV2, ErrorCodeBlobUploadUnknown, "BLOB_UPLOAD_UNKNOWN", "blob upload unknown to registry",
       "If a blob upload has been cancelled or was never started, this error code may be returned.", 404},
      {ErrGroupV2, ErrorCodeBlobUploadInvalid, "BLOB_UPLOAD_INVALID", "blob upload invalid",
       "The blob upload encountered an error and can no longer proceed.", 404},
      {ErrGroupV2, ErrorCodePaginationNumberInvalid, "PAGINATION_NUMBER_INVALID", "invalid number of results requested",
       "Returned when the \"n\" parameter (number of results to return) is not an integer, \"n\" is negative or "
       "\"n\" is bigger than the maximum allowed.",
       400},
  };
  // Codes are handed out by position: UNKNOWN is 1000, UNSUPPORTED 1001, and DIGEST_INVALID, the
  // seventh row, 1006. A new row therefore belongs at the end, with a matching constant; one put
  // in the middle would shift every code after it.
  for (const auto& r : rows) {
    ErrorCode got = RegisterLocked(
        r.group, ErrorDescriptor{
                     .Value = r.value, .Message = r.message, .Description = r.description, .HTTPStatusCode = r.status});
    // A row out of step with its constant stops the program at start, rather than letting the
    // constant name another error.
    if (got != r.want) Abort(fmt::format("ErrorCode {} registered as {}", r.value, got.Value()));
  }
}

// The static inside the function is built on the first call and only once, even when several
// threads make that call together.
ErrorRegistry& Errors() {
  static ErrorRegistry* r = new ErrorRegistry();  // never destroyed: read until the very end
  return *r;
}

// Fill the table at start, before the program's own code runs.
[[maybe_unused]] const bool kStartup = (Errors(), true);

}  // namespace

// Gives a reference into the table, not a copy. A code that was never registered gets UNKNOWN's
// descriptor, so String and Message below work for any number.
const ErrorDescriptor& ErrorCode::Descriptor() const { return Errors().Find(*this); }

std::string ErrorCode::String() const { return Descriptor().Value; }

std::string ErrorCode::Message() const { return Descriptor().Message; }

// The value in lower case with spaces for underscores: "BLOB_UPLOAD_UNKNOWN" becomes "blob upload
// unknown".
std::string ErrorCode::Error() const {
  std::string s = String();
  for (char& c : s) {
    if (c == '_')
      c = ' ';
    else
      c = base::ToLower(c);
  }
  return s;
}

// Text that names no registered code sets ErrorCodeUnknown; the caller gets no sign that the
// original value was lost.
void ErrorCode::UnmarshalText(std::string_view value) { *this = Errors().FindValue(value); }

registry::Error ErrorCode::WithMessage(std::string message) const { return registry::Error(*this, std::move(message)); }

// The detail comes with the registered message; use Error's own WithDetail to keep a message set
// by WithMessage.
registry::Error ErrorCode::WithDetail(base::json::Value detail) const {
  return registry::Error(*this, Message(), std::move(detail));
}

// For DENIED with its registered message this reads "denied: requested access to the resource is
// denied".
std::string Error::Text() const { return Code.Error() + ": " + Message; }

// Builds a new error with the same code and message; this one keeps its own detail.
registry::Error Error::WithDetail(base::json::Value detail) const {
  return registry::Error(Code, Message, std::move(detail));
}

// Writes the text value, not the number, so numbers never reach the JSON. An unregistered code is
// written as "UNKNOWN".
void JsonEncode(base::json::Output& out, const ErrorCode& c) { out.String(c.String()); }

// c is changed only when a string was read. A string with an unfamiliar value still counts as read
// and gives ErrorCodeUnknown.
base::Error JsonDecode(base::json::Input& in, ErrorCode* c) {
  std::string value;
  if (in.ReadString(&value, "errcode.ErrorCode")) c->UnmarshalText(value);
  return base::Error();
}

std::string JsonTypeName(base::json::Tag<ErrorCode>) { return "errcode.ErrorCode"; }

// Adds a code after start-up and returns the number it was given. A value already in the table
// ends the process, so each value may be registered once.
ErrorCode Register(std::string_view group, ErrorDescriptor descriptor) {
  return Errors().Register(group, std::move(descriptor));
}

// The list is a copy, so changing it leaves the table as it was.
std::vector<ErrorDescriptor> GetErrorCodeGroup(std::string_view group) { return Errors().Group(group); }

std::vector<ErrorDescriptor> GetErrorAllDescriptors() { return Errors().All(); }

}  // namespace engine::registry
