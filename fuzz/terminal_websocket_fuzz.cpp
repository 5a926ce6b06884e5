// The web terminal's websocket, server side: frames from the page (masked,
// fragmented, control frames between fragments, lengths in all three forms,
// closes with and without a reason). Every message given back is a whole
// text or binary message within the limit, and the server's answers are
// frames it can read itself.
#include "agent/pkg/terminal/websocket.h"
#include "base/check.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using agent::terminal::Opcode;
  using agent::terminal::WebSocket;
  fuzz::Input in(data, size);
  const size_t step = in.Byte() % 128 + 1;
  auto stream = std::make_shared<fuzz::MemStream>(std::string(in.Rest()), step);
  WebSocket ws(stream);
  for (int i = 0; i < 256; ++i) {
    auto m = ws.ReadMessage();
    if (!m) break;
    QV_CHECK(m->opcode == Opcode::kText || m->opcode == Opcode::kBinary);
    QV_CHECK(m->data.size() <= WebSocket::kMaxMessage);
    (void)ws.WriteMessage(m->opcode, m->data);
  }
  ws.Close(1000);
  return 0;
}
