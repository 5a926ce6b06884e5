// The websocket dialer of the connection kit, client side: the server's
// answer to the opening handshake, then the frames that carry the byte
// stream (unmasked data, fragments, pings it answers, closes). The input is
// either the server's whole answer as it comes, or the frames behind a
// correct "101 Switching Protocols".
#include <openssl/sha.h>

#include "base/check.h"
#include "base/context.h"
#include "base/encoding.h"
#include "fuzz/fuzz.h"
#include "rvsdk/connection/websocket.h"

namespace {

// A server that sends the input as its answer, or that first accepts the
// key of the handshake it was sent and then sends the input.
class Server : public fuzz::MemStream {
 public:
  Server(std::string input, size_t step, bool accept)
      : MemStream(accept ? std::string() : input, step), frames_(std::move(input)), accept_(accept) {}

  base::Result<size_t> Write(const char* p, size_t n) override {
    auto r = MemStream::Write(p, n);
    if (accept_ && !answered_) {
      std::string req = Written();
      if (req.find("\r\n\r\n") != std::string::npos) {
        answered_ = true;
        Append(Answer(req) + frames_);
      }
    }
    return r;
  }
  using MemStream::Write;

 private:
  static std::string Answer(const std::string& req) {
    std::string key;
    const std::string field = "Sec-WebSocket-Key: ";
    if (auto at = req.find(field); at != std::string::npos) {
      auto end = req.find("\r\n", at);
      key = req.substr(at + field.size(), end - at - field.size());
    }
    std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    std::string accept = base::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " + accept + "\r\n\r\n";
  }

  std::string frames_;
  bool accept_;
  bool answered_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t mode = in.Byte();
  const size_t step = in.Byte() % 128 + 1;
  auto server = std::make_shared<Server>(std::string(in.Rest()), step, (mode & 1) != 0);
  auto ws = rvsdk::connection::OpenWebsocket(base::Background(), server, "worker.example:443", "/tunnel?lease=1");
  if (!ws) return 0;
  char buf[512];
  size_t total = 0;
  for (;;) {
    auto n = (*ws)->Read(buf, std::min<size_t>(sizeof buf, step * 4));
    if (!n) break;
    QV_CHECK(*n > 0);
    total += *n;
    QV_CHECK(total <= size);
  }
  (void)(*ws)->Write("bye", 3);
  (void)(*ws)->Close();
  return 0;
}
