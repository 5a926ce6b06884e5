// The request builder of the cloud clients: one HTTP exchange described
// step by step (URL, method, headers, body, status checks, answer handling)
// and run with Fetch. A failure carries the step that failed as its kind and
// in front of its text ("ErrTransport: Post \"https://...\": ..."), so
// callers can tell a refused status from an unreachable service:
//
//   Lease lease;
//   base::Error err = requests::Builder(endpoint).Client(http).Post()
//       .BodyJSON(body).ContentType("application/json")
//       .ToJSON(&lease).Fetch(ctx);
//   if (base::IsKind(err, requests::ErrValidator)) ...
//
// A Builder is a value: build one per exchange on one task. Fetch may be
// called more than once (each call is a new exchange).
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/client.h"
#include "base/json/codec.h"
#include "base/url/url.h"

namespace agent::lease::requests {

// The step that failed.
inline constexpr base::Kind ErrURL{"ErrURL"};              // building the URL
inline constexpr base::Kind ErrRequest{"ErrRequest"};      // building the request (body encoding included)
inline constexpr base::Kind ErrTransport{"ErrTransport"};  // no answer
inline constexpr base::Kind ErrValidator{"ErrValidator"};  // a status check refused the answer
inline constexpr base::Kind ErrHandler{"ErrHandler"};      // reading or decoding the answer

// A failure that belongs to one URL: no answer from it, or a text that does
// not parse as one. Its text is the whole message (`Post "url": cause`,
// `parse "url": cause`); Err is the cause alone.
class URLError : public base::ErrorNode {
 public:
  URLError(std::string op, std::string url, base::Error err, std::string text)
      : Op(std::move(op)), URL(std::move(url)), Err(std::move(err)), text_(std::move(text)) {}
  std::string Text() const override { return text_; }
  std::vector<base::Error> Unwrap() const override { return {Err}; }

  std::string Op;   // "Post", "Get", "parse"
  std::string URL;  // password hidden
  base::Error Err;

 private:
  std::string text_;
};

// "response error for <url>": what the default status check wraps.
class ResponseError : public base::ErrorNode {
 public:
  explicit ResponseError(std::string url) : URL(std::move(url)) {}
  std::string Text() const override { return "response error for " + URL; }
  std::string URL;
};

// The most bytes of an answer that is read whole; a longer one fails to
// read ("data larger than 8388608 bytes").
inline constexpr size_t kMaxBodySize = size_t{8} << 20;

// Checks an answer before it is handled; may read its body.
using Validator = std::function<base::Error(base::http::Response&)>;
// Reads the answer's body (the builder closes it afterwards).
using ResponseHandler = std::function<base::Error(base::http::Response&)>;

// Accepts 200 to 204; otherwise fails with "response error for <url>:
// unexpected status: <code>" (wrapping a ResponseError).
base::Error DefaultValidator(base::http::Response& resp);
// Accepts the statuses listed, failing as DefaultValidator does otherwise.
Validator CheckStatus(std::vector<int> codes);

// The status line as the answer gave it: "500 Internal Server Error".
std::string StatusLine(const base::http::Response& resp);

class Builder {
 public:
  // base_url: the URL text; one without a scheme is requested with https.
  explicit Builder(std::string base_url) : base_(std::move(base_url)) {}

  // The HTTP client used (a default client when none is given).
  Builder& Client(base::http::Client client) {
    client_ = std::move(client);
    return *this;
  }
  Builder& Method(std::string method) {
    method_ = std::move(method);
    return *this;
  }
  Builder& Post() { return Method("POST"); }
  Builder& Delete() { return Method("DELETE"); }
  // Replaces the URL's path (scheme, host and query stay).
  Builder& Path(std::string path) {
    path_ = std::move(path);
    has_path_ = true;
    return *this;
  }
  // Sets the query parameter, replacing its values; the query is then
  // written anew with its keys in sorted order.
  Builder& Param(std::string key, std::string value) {
    params_.emplace_back(std::move(key), std::move(value));
    return *this;
  }
  // Replaces the whole query.
  Builder& RawQuery(std::string query) {
    raw_query_ = std::move(query);
    has_raw_query_ = true;
    return *this;
  }
  Builder& Header(std::string key, std::string value) {
    headers_.emplace_back(std::move(key), std::move(value));
    return *this;
  }
  Builder& ContentType(std::string v) { return Header("Content-Type", std::move(v)); }
  Builder& Accept(std::string v) { return Header("Accept", std::move(v)); }
  Builder& BodyBytes(std::string body) {
    body_ = std::move(body);
    has_body_ = true;
    return *this;
  }
  // The JSON text of v, encoded now; an encoding failure fails Fetch as an
  // ErrRequest.
  template <typename T>
  Builder& BodyJSON(const T& v) {
    auto text = base::json::Marshal(v);
    if (!text) body_err_ = text.error();
    else BodyBytes(std::move(*text));
    return *this;
  }
  // Adds a status check; without any, DefaultValidator runs. Checks run in
  // the order added; the first failure stops.
  Builder& AddValidator(Validator v) {
    validators_.push_back(std::move(v));
    return *this;
  }
  // How the body is read; without one it is read to its end and dropped as
  // it arrives.
  Builder& Handle(ResponseHandler h) {
    handler_ = std::move(h);
    return *this;
  }
  // Decodes the whole body as JSON into *out.
  template <typename T>
  Builder& ToJSON(T* out) {
    return Handle([out](base::http::Response& resp) -> base::Error {
      auto body = ReadBody(resp);
      if (!body) return body.error();
      return base::json::Unmarshal(*body, out);
    });
  }

  // The URL the request goes to, or the ErrURL failure.
  [[nodiscard]] base::Result<base::url::URL> URL() const;

  // Runs the exchange under ctx. Fails with an error of one of the step
  // kinds above, its text prefixed with the kind's name.
  [[nodiscard]] base::Error Fetch(const base::Context& ctx) const;

  // Reads the whole body, at most kMaxBodySize bytes.
  [[nodiscard]] static base::Result<std::string> ReadBody(base::http::Response& resp);
  // Reads the body to its end, dropping each piece as it arrives (an answer
  // held open may stream for as long as it likes). No error at its end.
  [[nodiscard]] static base::Error Discard(base::http::Response& resp);

 private:
  std::string base_;
  base::http::Client client_;
  std::string method_ = "GET";
  std::string path_;
  bool has_path_ = false;
  std::vector<std::pair<std::string, std::string>> params_;
  std::string raw_query_;
  bool has_raw_query_ = false;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
  bool has_body_ = false;
  base::Error body_err_;
  std::vector<Validator> validators_;
  ResponseHandler handler_;
};

}  // namespace agent::lease::requests
