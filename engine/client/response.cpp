/*
 * Turns a received response into no error, or into an error whose kind follows the status.
 * checkResponseErr passes 200 to 399 with the body unread; for other statuses DaemonError reads
 * the body for a message, and httpErrorFromStatusCode adds the kind. Neither closes the body, so
 * callers finish with ensureReaderClosed, after a failure too.
 */
#include "engine/client/response.h"

#include "base/http/status.h"
#include "base/json/codec.h"
#include "base/strings.h"
#include "engine/client/errdefs.h"

namespace engine::client {

namespace {

// The body, up to limit bytes.
base::Result<std::string> ReadUpTo(base::Reader& r, size_t limit) {
  std::string out;
  char buf[32 * 1024];
  while (out.size() < limit) {
    // Each read asks for no more than is still allowed, so out can reach limit but not pass it:
    // with a limit of 40000, a full first read of 32768 leaves 7232 for the next.
    auto n = r.Read(buf, std::min(sizeof buf, limit - out.size()));
    if (!n) {
      if (base::Is(n.error(), base::ErrEOF())) break;
      return n.error();
    }
    out.append(buf, *n);
  }
  return out;
}

// Reaching kMaxErrorBody is what marks a body as too large, since ReadUpTo stops there. A body
// that can't be read gives the read error itself, without the daemon prefix.
base::Error DaemonError(const base::http::Response& resp, const std::string& statusText, const std::string& reqURL) {
  std::string body;
  if (resp.body) {
    auto got = ReadUpTo(*resp.body, kMaxErrorBody);
    if (!got) return got.error();
    body = std::move(*got);
    // A body this large is no engine error message; an API the engine does
    // not have, answered by something else, is the likely cause.
    if (body.size() >= kMaxErrorBody) {
      if (!reqURL.empty())
        return base::Errorf(
            "request returned {} with a message (> {} bytes) for API route and version {}, check if the server "
            "supports the requested API version",
            statusText, kMaxErrorBody, reqURL);
      return base::Errorf(
          "request returned {} with a message (> {} bytes); check if the server supports the requested API version",
          statusText, kMaxErrorBody);
    }
  }
  if (body.empty()) {
    if (!reqURL.empty())
      return base::Errorf(
          "request returned {} for API route and version {}, check if the server supports the requested API version",
          statusText, reqURL);
    return base::Errorf("request returned {}; check if the server supports the requested API version", statusText);
  }

  base::Error daemonErr;
  if (resp.header.Get("Content-Type") == "application/json") {
    ErrorResponse er;
    if (auto err = base::json::Unmarshal(body, &er)) return base::Wrap(err, "Error reading JSON");
    if (er.Message.empty())
      daemonErr = base::Errorf("API returned a {} ({}) but provided no error-message", resp.status,
                               base::http::StatusText(resp.status));
    else
      daemonErr = base::New(std::string(base::TrimSpace(er.Message)));
  } else {
    daemonErr = base::New(std::string(base::TrimSpace(body)));
  }
  return base::Wrap(daemonErr, "Error response from daemon");
}

}  // namespace

base::Error checkResponseErr(const base::http::ResponsePtr& resp) {
  if (!resp || (resp->status >= 200 && resp->status < 400)) return base::Error();
  std::string reqURL = resp->request ? resp->request->url.String() : std::string();
  std::string statusText = resp->status_text.empty() ? base::http::StatusText(resp->status) : resp->status_text;
  // Number and text are joined for the messages, so 404 with \"Not Found\" reads \"404 Not
  // Found\".
  statusText = fmt::format("{} {}", resp->status, statusText);
  return httpErrorFromStatusCode(DaemonError(*resp, statusText, reqURL), resp->status);
}

void ensureReaderClosed(const base::http::ResponsePtr& resp) {
  if (!resp || !resp->body) return;
  char buf[512];
  size_t got = 0;
  // A little is read so a short remainder lets the connection be reused;
  // more is not worth waiting for.
  while (got < sizeof buf) {
    // Every read writes to the start of buf because the bytes are thrown away; got only counts
    // them towards the 512.
    auto n = resp->body->Read(buf, sizeof buf - got);
    // The end of the body and a real failure both stop the loop, and the body is closed either
    // way.
    if (!n) break;
    got += *n;
  }
  resp->body->Close().Ignore();
}

}  // namespace engine::client
