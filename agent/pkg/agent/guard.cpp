// The endpoint serves its user's processes (and root's) but no web page
// and no other user: the engine API runs containers with any bind mount. A
// browser on the same machine can reach a loopback port (and, through DNS
// rebinding, with a foreign Host name); it marks every request with
// Sec-Fetch-Site (and most with Origin), which engine clients never send.
// Another user's process is told by the owner of its socket.
#include <arpa/inet.h>

#include <string>

#include "agent/pkg/agent/agent.h"
#include "base/http/handler.h"
#include "base/net/peer_owner.h"
#include "base/strings.h"

namespace agent::agent {
namespace {

void Forbidden(base::http::ResponseWriter& w, std::string_view reason) {
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(403);
  (void)w.Write(std::string(reason) + "\n");
}

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

bool isLoopbackHost(const std::string& hostport) {
  std::string host = Lower(hostport);
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string::npos) return false;
    std::string rest = host.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    host = host.substr(1, close - 1);
    in6_addr a6{};
    return inet_pton(AF_INET6, host.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
  }
  if (auto colon = host.find(':'); colon != std::string::npos) {
    if (host.find(':', colon + 1) != std::string::npos) {
      // A bare IPv6 address without brackets.
      in6_addr a6{};
      return inet_pton(AF_INET6, host.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
    }
    host = host.substr(0, colon);
  }
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host == "localhost") return true;
  constexpr std::string_view suffix = ".localhost";
  if (host.size() > suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0)
    return true;
  in_addr a4{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  return false;
}

namespace {

// Chromium sends no Origin on an image's or a link's GET, but Sec-Fetch-Site
// on every request that has any Sec-Fetch header, with Dest, and User on
// navigations. Mode alone is no browser's: Node's own fetch sends it on
// every call, and scripts of the user call the engine with it.
bool FromBrowser(const base::http::Header& h) {
  return h.Has("Sec-Fetch-Site") || h.Has("Sec-Fetch-Dest") || h.Has("Sec-Fetch-User");
}

// LocalOnly's handler: its checks, then next called straight.
class LocalOnlyHandler final : public base::http::Handler {
 public:
  LocalOnlyHandler(base::http::HandlerPtr next, bool tcp) : next_(std::move(next)), tcp_(tcp) {}

  void ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r) override {
    if (r.header.Has("Origin") || FromBrowser(r.header)) {
      Forbidden(w, "Requests from web pages (with an Origin or a Sec-Fetch-Site, -Dest or -User header) are not accepted");
      return;
    }
    if (tcp_) {
      std::string host = r.host.empty() ? r.header.Get("Host") : r.host;
      // HTTP/1.0 has no Host to send (1.1 without one is refused before
      // this): such a request names no other host, and a browser, the one
      // client the check is for, always sends it.
      const bool unnamed = host.empty() && r.proto_major == 1 && r.proto_minor == 0;
      if (!unnamed && !isLoopbackHost(host)) {
        Forbidden(w, "Requests for another host than this machine are not accepted");
        return;
      }
    }
    next_->ServeHTTP(w, r);
  }

 private:
  const base::http::HandlerPtr next_;
  const bool tcp_;
};

}  // namespace

base::http::HandlerPtr LocalOnly(base::http::HandlerPtr next, bool tcp) {
  return std::make_shared<LocalOnlyHandler>(std::move(next), tcp);
}

std::function<base::Error(const base::net::Stream&)> OwnUserOnly(logs::Slog logger) {
  return [logger = std::move(logger)](const base::net::Stream& s) {
    base::Error err = base::net::CheckPeerUser(s);
    if (!err) return err;
    // A client that closed at once is no intruder as such, but nobody can
    // vouch for it either.
    if (const auto* refused = base::As<base::net::PeerRefusedError>(err); refused && refused->Left())
      logger.Warn("Not serving a connection to the endpoint whose client closed it before its user could be identified",
                  "err", err);
    else
      logger.Warn("Refused a connection to the endpoint", "err", err);
    return err;
  };
}

}  // namespace agent::agent
