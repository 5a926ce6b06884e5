/*
 * Takes over a request's connection, writes the 101 head by hand and queues the raw stream with
 * the recorded request, where Next picks it up or times out.
 */
#include "testing/engineserver/upgrade.h"

#include "base/http/writer.h"

namespace testing::engineserver {

base::Result<Upgraded> UpgradeRoute::Next(base::Duration timeout) {
  std::optional<Upgraded> got;
  base::Select(base::OnRecv(arrived_, [&](Upgraded u) { got = std::move(u); }),
               base::OnRecv(base::RealClock().After(timeout)));
  if (!got) return base::New("engineserver: no upgrade on the route in time");
  return std::move(*got);
}

void UpgradeRoute::Serve(base::http::ResponseWriter& w, base::http::Request& r, const RecordedRequest& rec) {
  auto conn = w.Hijack();
  if (!conn) {
    // An HTTP error can be sent here because the takeover failed; later failures can just close
    // the connection.
    base::http::WriteError(w, conn.error().Message(), 500);
    return;
  }
  base::http::Header h = answer_.header;
  // Set after copying the scripted header, so these two replace fields of the same name.
  h.Set("Connection", "Upgrade");
  std::string proto = r.header.Get("Upgrade");
  h.Set("Upgrade", proto.empty() ? "tcp" : proto);
  std::string head = "HTTP/1.1 101 UPGRADED\r\n";
  if (auto err = base::http::AppendHeaderFields(&head, h)) {
    (*conn)->Close().Ignore();
    return;
  }
  head += "\r\n";
  head += answer_.first_bytes;
  // One write, so the first bytes travel with the head as an engine's
  // first output often does.
  if (auto n = (*conn)->Write(head); !n) {
    (*conn)->Close().Ignore();
    return;
  }
  arrived_.Send(Upgraded{*conn, rec}).Ignore();
}

}  // namespace testing::engineserver
