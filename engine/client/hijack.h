// Upgraded connections: attach and exec-attach turn their request into a
// raw two-way stream once the engine answers 101. The caller writes input
// to Conn, reads output from Reader (never from Conn directly: Reader holds
// what arrived with the answer), may half-close with CloseWrite, and closes.
//
//   auto hr = cli->postHijacked(ctx, "/exec/" + id + "/start", {}, body, headers);
//   if (!hr) return hr.error();
//   hr->Conn->Write("ls\n");  hr->CloseWrite().Ignore();
//   auto r = client::StdCopy(out, err, *hr->Reader);
//   hr->Close();
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/http/request.h"
#include "base/net/stream.h"
#include "engine/client/bufio.h"

namespace engine::client {

struct HijackedResponse {
  // The engine's Content-Type of the upgrade answer; empty below API 1.42.
  std::string mediaType;
  // The upgraded connection: write input here.
  base::net::StreamPtr Conn;
  // Reads the output: first the bytes that came with the answer, then Conn.
  std::shared_ptr<BufferedReader> Reader;

  // Closes the connection.
  void Close() const;
  // Ends the input: the engine reads its end while output still flows.
  [[nodiscard]] base::Error CloseWrite() const;
  // The media type, and whether there is one.
  std::pair<std::string, bool> MediaType() const { return {mediaType, !mediaType.empty()}; }
};

// The upgraded connection and the answer's Content-Type.
struct HijackedConn {
  base::net::StreamPtr conn;
  std::string contentType;
};

// Dials with dial (under req's context), sends req on the new connection
// asking to upgrade to proto, and reads the answer. On a 101 returns the
// connection, wrapped so that bytes read past the answer come first when
// there are any. Fails, closing the connection, with "cannot connect to the
// Velkor daemon. Is 'velkor daemon' running on this host?: <dial error>",
// the exchange's error (the context's when it ended), or "unable to upgrade
// to <proto>, received <status>".
[[nodiscard]] base::Result<HijackedConn> setupHijackConn(
    const std::function<base::Result<base::net::StreamPtr>(const base::Context&)>& dial,
    const base::http::RequestPtr& req, std::string_view proto);

}  // namespace engine::client
