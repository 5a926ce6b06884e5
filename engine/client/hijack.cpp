// Upgrading a request's connection into a raw stream.
#include "engine/client/hijack.h"

#include "base/http/buffered_stream.h"
#include "base/http/bufreader.h"
#include "base/http/parser.h"
#include "base/http/writer.h"
#include "engine/api/types/versions/compare.h"
#include "engine/client/client.h"

namespace engine::client {

// Does nothing without a connection, and drops any error from closing.
void HijackedResponse::Close() const {
  if (Conn) Conn->Close().Ignore();
}

// Without a connection there is no input to end, which counts as success.
base::Error HijackedResponse::CloseWrite() const {
  if (!Conn) return base::Error();
  return Conn->CloseWrite();
}

namespace {

// The request as it goes on the wire: head, then its body.
base::Error WriteRequest(base::net::Stream& conn, const base::http::Request& req) {
  std::string target = req.url.RequestURI();
  std::string host = !req.host.empty() ? req.host : req.url.HostPort();
  std::string head = req.method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
  // Works on a copy, so the caller's request keeps its headers. The three fields removed are
  // decided by this function, and a second value from the caller could contradict the framing of
  // the body.
  base::http::Header h = req.header;
  h.Del("Host");
  h.Del("Content-Length");
  h.Del("Transfer-Encoding");
  if (auto err = base::http::AppendHeaderFields(&head, h)) return err;
  // A missing body counts as length 0 and still sends "Content-Length: 0". A negative length means
  // the size is unknown and selects chunked encoding.
  int64_t length = req.body ? req.content_length : 0;
  if (length >= 0) head += fmt::format("Content-Length: {}\r\n", length);
  else head += "Transfer-Encoding: chunked\r\n";
  head += "\r\n";
  if (auto w = conn.Write(head); !w) return w.error();
  if (!req.body) return base::Error();
  base::Error err = base::http::WriteBody(conn, *req.body, length, nullptr);
  req.body->Close().Ignore();
  return err;
}

}  // namespace

base::Result<HijackedConn> setupHijackConn(
    const std::function<base::Result<base::net::StreamPtr>(const base::Context&)>& dial,
    const base::http::RequestPtr& req, std::string_view proto) {
  const base::Context& ctx = req->ctx;
  req->header.Set("Connection", "Upgrade");
  req->header.Set("Upgrade", std::string(proto));

  auto dialed = dial(ctx);
  if (!dialed) return base::Wrap(dialed.error(), "cannot connect to the Velkor daemon. Is 'velkor daemon' running on this host?");
  base::net::StreamPtr conn = *dialed;
  // TCP keep-alive is switched on by the dialers themselves.

  // The exchange must not outlive the caller's interest in it.
  auto unhook = base::AfterFunc(ctx, [conn] { conn->Close().Ignore(); });
  auto fail = [&](base::Error err) -> base::Result<HijackedConn> {
    unhook();
    conn->Close().Ignore();
    // When the context ended, its error is the real reason: the exchange failed only because the
    // hook closed the connection under it.
    if (auto cerr = ctx.Err()) return cerr;
    return err;
  };

  if (auto err = WriteRequest(*conn, *req)) return fail(err);
  base::http::BufReader br(conn.get());
  auto parser = base::http::Parser::ForResponse(/*no_body=*/false);
  base::http::Head head;
  if (auto err = parser->ReadHead(br, &head)) return fail(err);
  if (head.status != 101)
    return fail(base::Errorf("unable to upgrade to {}, received {}", proto, head.status));
  // A false result means the hook has already started, so the connection is closed or about to be,
  // and even a 101 is of no use. Once the hook is removed, the context no longer affects the
  // connection and the caller has to close it.
  if (!unhook()) {
    conn->Close().Ignore();
    return ctx.Err() ? ctx.Err() : base::ErrCanceled();
  }
  // The engine may send output in the same packet as its answer; the
  // wrapper hands those bytes out first.
  std::string early = br.TakeBuffered();
  HijackedConn out;
  out.conn = early.empty() ? conn : base::http::WithBufferedBytes(conn, std::move(early));
  out.contentType = head.header.Get("Content-Type");
  return out;
}

base::Result<HijackedResponse> Client::postHijacked(const base::Context& ctx, std::string_view path,
                                                    const base::url::Values& query, base::http::BodyPtr body,
                                                    const base::http::Header& headers) {
  // A null body is allowed and becomes an empty one.
  if (!body) body = base::http::StringBody("");
  auto req = buildRequest(ctx, "POST", getAPIPath(ctx, path, query), std::move(body), headers);
  if (!req) return req.error();
  auto hc = setupHijackConn(Dialer(), *req, "tcp");
  if (!hc) return hc.error();
  HijackedResponse out;
  // Engines before 1.42 name no media type worth trusting.
  if (!api::types::versions::LessThan(ClientVersion(), "1.42")) out.mediaType = hc->contentType;
  out.Conn = hc->conn;
  // Reader and Conn share one stream, including any early bytes, so reading from Conn directly
  // would take data away from Reader.
  out.Reader = std::make_shared<BufferedReader>(hc->conn);
  return out;
}

// Unlike postHijacked, this uses url as given, without passing it through getAPIPath. The returned
// stream itself hands out any bytes that came with the answer.
base::Result<base::net::StreamPtr> Client::DialHijack(const base::Context& ctx, std::string_view url,
                                                      std::string_view proto, const base::http::Header& meta) {
  auto req = base::http::NewRequest(ctx, "POST", url, base::http::StringBody(""));
  if (!req) return req.error();
  addHeaders(**req, meta);
  auto hc = setupHijackConn(Dialer(), *req, proto);
  if (!hc) return hc.error();
  return hc->conn;
}

}  // namespace engine::client
