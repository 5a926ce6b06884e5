/*
 * Builds canned answers and writes them out. JSON, Text and PingOK go through WithType, ErrorJSON
 * escapes its message and goes through JSON, and Status leaves header and body empty. WriteAnswer
 * then replays an answer onto a response.
 */
#include "testing/engineserver/answer.h"

namespace testing::engineserver {

namespace {

// A JSON text with the characters JSON strings may not hold escaped.
std::string JSONString(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) out += fmt::format("\\u{:04x}", c);
        else out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

Answer WithType(int status, std::string body, const char* type) {
  Answer a;
  a.status = status;
  a.header.Set("Content-Type", type);
  a.body = std::move(body);
  return a;
}

}  // namespace

Answer JSON(int status, std::string body) { return WithType(status, std::move(body), "application/json"); }

Answer Text(int status, std::string body) { return WithType(status, std::move(body), "text/plain"); }

Answer ErrorJSON(int status, std::string_view message) {
  return JSON(status, "{\"message\":" + JSONString(message) + "}\n");
}

Answer Status(int status) {
  Answer a;
  a.status = status;
  return a;
}

Answer PingOK(std::string api_version) {
  Answer a = Text(200, "OK");
  if (!api_version.empty()) a.header.Set("Api-Version", std::move(api_version));
  a.header.Set("Ostype", "linux");
  return a;
}

void WriteAnswer(base::http::ResponseWriter& w, const Answer& a) {
  // The fields have to be set before WriteHeader sends them.
  for (const auto& f : a.header.fields()) w.Header().SetValues(f.key, f.values);
  w.WriteHeader(a.status);
  if (!a.body.empty()) w.Write(a.body).error().Ignore();
}

}  // namespace testing::engineserver
