/*
 * Sends each request on to a test engine server and copies the answer back as it arrives. Ordinary
 * answers go through the response writer without their hop-by-hop fields; a 101 with an upgraded
 * stream takes over the client's connection instead, and two Pump loops carry the bytes. A request
 * that cannot be built or sent is answered with 502.
 */
#include "testing/engineserver/forward.h"

#include "base/http/transport.h"
#include "base/net/dial.h"
#include "base/task.h"

namespace testing::engineserver {

namespace {

// The comparison is exact, so keys must come in canonical form, "Te" and not "TE".
bool HopByHop(const std::string& key) {
  for (const char* h : {"Connection", "Keep-Alive", "Proxy-Connection", "Te", "Trailer", "Transfer-Encoding",
                        "Upgrade"}) {
    if (key == h) return true;
  }
  return false;
}

// Copies src to dst until src ends, then half-closes dst.
void Pump(base::net::StreamPtr dst, base::net::StreamPtr src) {
  std::string buf(32 * 1024, '\0');
  for (;;) {
    auto n = src->Read(buf.data(), buf.size());
    // An error ends the copy just as the end of the stream does; the half-close after the loop
    // leaves the other direction open.
    if (!n) break;
    if (!dst->Write(buf.data(), *n)) break;
  }
  (void)dst->CloseWrite();
}

}  // namespace

base::http::HandlerPtr Forwarder(const Server& srv) {
  base::http::TransportOptions o;
  std::string base_url;
  if (srv.unix_socket()) {
    std::string path = srv.Address();
    o.dial = [path](const base::Context& ctx, const std::string&, const std::string&) {
      return base::net::DialUnix(ctx, path);
    };
    base_url = "http://engine";
  } else {
    base_url = "http://" + srv.Address();
  }
  auto transport = std::make_shared<base::http::Transport>(std::move(o));
  return base::http::MakeHandler([transport, base_url](base::http::ResponseWriter& w, base::http::Request& r) {
    bool upgrade = !r.header.Get("Upgrade").empty();
    auto req = base::http::NewRequest(r.ctx, r.method, base_url + r.url.RequestURI(), r.body, r.content_length);
    if (!req) return base::http::WriteError(w, req.error().Message(), 502);
    for (const auto& f : r.header.fields()) {
      // An upgrade request keeps its Connection and Upgrade fields, without which the server would
      // not switch protocols.
      if (!HopByHop(f.key) || upgrade) (*req)->header.SetValues(f.key, f.values);
    }
    (*req)->content_length = r.content_length;
    auto resp = transport->RoundTrip(*req);
    if (!resp) return base::http::WriteError(w, resp.error().Message(), 502);
    auto& a = **resp;
    if (a.status == 101 && a.upgraded) {
      auto client = w.Hijack();
      if (!client) {
        (void)a.upgraded->Close();
        return;
      }
      // After the hijack the response writer is out of play, so the status line and header are
      // written by hand, with no field dropped.
      std::string head = "HTTP/1.1 101 UPGRADED\r\n";
      for (const auto& f : a.header.fields()) {
        for (const auto& v : f.values) head += f.key + ": " + v + "\r\n";
      }
      head += "\r\n";
      if (!(*client)->Write(head)) return (void)(*client)->Close();
      auto up = a.upgraded;
      // One direction runs in its own task and the other here. Both must end before the closes
      // below, or a client that half-closes early would lose output still on its way.
      auto back = base::Go([c = *client, up] { Pump(c, up); });
      Pump(up, *client);
      back.Wait();
      (void)up->Close();
      (void)(*client)->Close();
      return;
    }
    for (const auto& f : a.header.fields()) {
      if (!HopByHop(f.key)) w.Header().SetValues(f.key, f.values);
    }
    w.WriteHeader(a.status);
    std::string buf(32 * 1024, '\0');
    for (;;) {
      auto n = a.body->Read(buf.data(), buf.size());
      if (!n) break;
      if (!w.Write(buf.data(), *n)) break;
      // Streams (events, progress) must reach the client as they come.
      if (a.content_length < 0) (void)w.Flush();
    }
    (void)a.body->Close();
  });
}

}  // namespace testing::engineserver
