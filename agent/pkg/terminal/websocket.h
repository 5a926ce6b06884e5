// The server side of the websocket protocol (RFC 6455) over a stream that
// an HTTP handler has taken over: the handshake's accept key, and framed
// messages in both directions. Frames from the browser must be masked;
// fragmented messages are put together; pings are answered.
//
//   auto s = w.Hijack();  ...  write the 101 with AcceptKey(key) ...
//   WebSocket ws(*s);
//   while (auto m = ws.ReadMessage()) handle(m->opcode, m->data);
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/net/stream.h"
#include "base/result.h"

namespace agent::terminal {

// The Sec-WebSocket-Accept value for a client's Sec-WebSocket-Key.
std::string AcceptKey(std::string_view key);

enum class Opcode : uint8_t { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

struct Message {
  Opcode opcode = Opcode::kText;  // kText or kBinary
  std::string data;
};

// One task reads while any tasks write: writes are serialised by write_mu_.
class WebSocket {
 public:
  // Messages longer than this end the connection with 1009.
  static constexpr size_t kMaxMessage = 1 << 20;

  explicit WebSocket(base::net::StreamPtr stream) : stream_(std::move(stream)) {}

  // The next data message. A close from the peer is answered and gives
  // ErrEOF(); a protocol fault closes with its code and gives an error.
  [[nodiscard]] base::Result<Message> ReadMessage();
  [[nodiscard]] base::Error WriteMessage(Opcode opcode, std::string_view data);
  // Sends a close frame with code (once) and closes the stream.
  void Close(uint16_t code, std::string_view reason = "");

 private:
  base::Error writeFrame(Opcode opcode, std::string_view data);

  base::net::StreamPtr stream_;
  std::mutex write_mu_;  // guards writes to stream_ and close_sent_
  bool close_sent_ = false;
};

}  // namespace agent::terminal
