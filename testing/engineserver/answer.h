// Canned answers of the test engine server: a status, header fields and a
// body, with helpers for the shapes an engine answers with.
//
//   srv->Reply("GET", "/containers/{id}/json", engineserver::JSON(200, R"({"Id":"abc"})"));
//   srv->Reply("", "/_ping", engineserver::PingOK("1.44"));
//   srv->Reply("POST", "/containers/create", engineserver::ErrorJSON(409, "name in use"));
#pragma once

#include <string>
#include <string_view>

#include "base/http/handler.h"
#include "base/http/header.h"

namespace testing::engineserver {

struct Answer {
  int status = 200;
  base::http::Header header;
  std::string body;
};

// body as "application/json".
Answer JSON(int status, std::string body);
// body as "text/plain".
Answer Text(int status, std::string body);
// The engine's error form: {"message":"<message>"} as "application/json".
Answer ErrorJSON(int status, std::string_view message);
// A status with no body and no Content-Type.
Answer Status(int status);
// A ping answer: 200 "OK" with "Api-Version" (left out when empty) and
// "Ostype: linux".
Answer PingOK(std::string api_version);

// Writes a on w: header fields, status, body.
void WriteAnswer(base::http::ResponseWriter& w, const Answer& a);

}  // namespace testing::engineserver
