// Turning failures of the sign-in sources into the program's error kinds.
#include "agent/pkg/logs/logs.h"
#include "agent/pkg/oauth2/config.h"
#include "agent/pkg/token/errors.h"
#include "agent/pkg/token/wrappers.h"
#include "base/json/codec.h"
#include "base/net/neterror.h"

namespace agent::token {

namespace {

using base::json::Value;

// Searched for anywhere in the description and case-sensitively, so more text around it still
// matches.
constexpr std::string_view kSelectOrganization = "select your organization";
constexpr std::string_view kClientTimeoutText = "Client.Timeout exceeded while awaiting headers";

struct ErrorBody {
  std::string Error;
  std::string Description;
};
QV_JSON_RECORD(ErrorBody, QV_FIELD(Error, "error"), QV_FIELD(Description, "error_description"));

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Builds one OAuthError from the answer, then picks the error callers see from its name,
// description and status. The checks run from special cases to general ones and the first match
// wins, so their order matters.
base::Error FromAnswer(const base::Error& err, const oauth2::RetrieveError& re) {
  auto o = std::make_shared<OAuthError>();
  o->Status = re.status;
  o->Origin = err;
  ErrorBody body;
  // Unmarshal returns an error, so this branch runs when the body does not decode, for example an
  // HTML page; the raw body then becomes the description.
  if (base::json::Unmarshal(re.body, &body)) {
    o->Name = "unknown";
    o->Description = re.body;
  } else {
    o->Name = body.Error;
    o->Description = body.Description;
  }
  Value details;
  // Anything but a JSON object, such as an array, is replaced by an empty object, because the
  // headers below are stored as members.
  if (base::json::Unmarshal(re.body, &details) || !details.IsObject()) details = Value(Value::Object{});
  details["x-auth0-requestid"] = re.header.Get("X-Auth0-Requestid");
  details["x-ratelimit-limit"] = re.header.Get("X-Ratelimit-Limit");
  details["x-ratelimit-remaining"] = re.header.Get("X-Ratelimit-Remaining");
  details["x-ratelimit-reset"] = re.header.Get("X-Ratelimit-Reset");
  o->Details = std::move(details);

  auto details_text = base::json::Marshal(o->Details);
  logs::Logger().Info("Authorization failure", "details", details_text ? *details_text : std::string(), "status",
                      o->Status, "name", o->Name, "origin", err);

  // Copied before the move below, which leaves o null.
  const std::string name = o->Name;
  const std::string description = o->Description;
  const int status = o->Status;
  base::Error oauth(std::move(o));
  // Must precede the status checks: a 403 with this name and description would otherwise end as an
  // InvalidTokenRequestError, which counts as permanent.
  if (name == "access_denied" && Contains(description, kSelectOrganization)) return ErrNoOrganizationDefined();
  // Chosen by name before status, so it is permanent even with a 429 or 5xx status.
  if (name == "invalid_grant") return base::Make<InvalidGrantError>(oauth);
  // Without this check a 429 would fall through to the last line and count as permanent.
  if (status == 429) return ErrAuth0RateLimit();
  if (status >= 500) return base::Make<Auth0ServerError>(oauth);
  // An answer below 400, say a 200 whose content was refused, stays a bare OAuthError and is not
  // permanent.
  if (status < 400) return oauth;
  return base::Make<InvalidTokenRequestError>(oauth);
}

bool IsTransportFailure(const base::Error& err) {
  if (const auto* op = base::As<base::net::OpError>(err); op && op->op == "dial" && op->net == "tcp") return true;
  return base::IsKind(err, oauth2::kClientTimeout) || Contains(err.Message(), kClientTimeoutText);
}

}  // namespace

// Returns an empty error when nothing is recognised, which ClassifyError tests before it looks for
// transport failures.
base::Error asKnownOAuthError(const base::Error& err) {
  if (const auto* cb = base::As<CallbackError>(err);
      cb && cb->Type == "access_denied" && Contains(cb->Description, kSelectOrganization))
    return ErrNoOrganizationDefined();
  if (IsBrowserAuthorizationTimeout(err, std::chrono::minutes(20))) return err;
  const auto* re = base::As<oauth2::RetrieveError>(err);
  if (!re) return base::Error();
  return FromAnswer(err, *re);
}

base::Error ClassifyError(const base::Error& err) {
  if (base::Error known = asKnownOAuthError(err)) {
    if (const auto* o = base::As<OAuthError>(known)) {
      logs::Logger().Warn("Failed to obtain a valid token", "status", o->Status, "error", o->Name, "description",
                          o->Description);
    } else {
      logs::Logger().Warn("Failed to obtain a valid token", "err", known);
    }
    return known;
  }
  if (IsTransportFailure(err)) return NewTransportError(err);
  return err;
}

}  // namespace agent::token
