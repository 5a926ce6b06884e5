/*
 * Speaks the server's side of the websocket protocol (RFC 6455) on a stream whose HTTP upgrade is
 * already done, apart from computing the accept value. ReadMessage joins fragments into whole
 * messages and answers pings and closes itself, so its caller sees only data, an error or the end.
 * Frames may be written from several tasks; write_mu_ keeps them whole and guards close_sent_,
 * after which no further frame goes out.
 */
#include "agent/pkg/terminal/websocket.h"

#include <openssl/sha.h>

#include "base/encoding.h"
#include "base/io.h"

namespace agent::terminal {

// The fixed text is the protocol's own GUID. The raw 20-byte digest is encoded, not its hex form,
// which gives 28 characters.
std::string AcceptKey(std::string_view key) {
  std::string text = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// The caller must hold write_mu_. Server frames go out unmasked and unfragmented, with the
// shortest length form that fits: 300 bytes give 126, 0x01, 0x2C.
base::Error WebSocket::writeFrame(Opcode opcode, std::string_view data) {
  std::string head;
  head += static_cast<char>(0x80 | static_cast<uint8_t>(opcode));
  if (data.size() < 126) {
    head += static_cast<char>(data.size());
  } else if (data.size() <= 0xFFFF) {
    head += static_cast<char>(126);
    head += static_cast<char>(data.size() >> 8);
    head += static_cast<char>(data.size() & 0xFF);
  } else {
    head += static_cast<char>(127);
    for (int i = 7; i >= 0; --i) head += static_cast<char>((static_cast<uint64_t>(data.size()) >> (8 * i)) & 0xFF);
  }
  std::string_view parts[2] = {head, data};
  return stream_->WriteV(parts, 2).error();
}

base::Error WebSocket::WriteMessage(Opcode opcode, std::string_view data) {
  std::lock_guard lock(write_mu_);
  if (close_sent_) return base::New("websocket: close sent");
  return writeFrame(opcode, data);
}

// May be called again: only the first call sends a close frame. The reason is cut to 120 bytes so
// that, with the code, it stays within the 125 a control frame may hold.
void WebSocket::Close(uint16_t code, std::string_view reason) {
  {
    std::lock_guard lock(write_mu_);
    if (!close_sent_) {
      close_sent_ = true;
      std::string payload;
      payload += static_cast<char>(code >> 8);
      payload += static_cast<char>(code & 0xFF);
      payload += reason.substr(0, 120);
      writeFrame(Opcode::kClose, payload).Ignore();
    }
  }
  stream_->Close().Ignore();
}

// Takes no lock for reading, so only one task may call it at a time; two would each get parts of
// the other's frames.
base::Result<Message> WebSocket::ReadMessage() {
  Message msg;
  bool in_message = false;
  while (true) {
    unsigned char h[2];
    if (auto err = base::ReadFull(*stream_, reinterpret_cast<char*>(h), 2)) return err;
    bool fin = h[0] & 0x80;
    auto opcode = static_cast<Opcode>(h[0] & 0x0F);
    bool masked = h[1] & 0x80;
    uint64_t len = h[1] & 0x7F;
    if ((h[0] & 0x70) != 0 || !masked) {
      Close(1002, "protocol error");
      return base::New("websocket: reserved bits set or unmasked frame");
    }
    if (len >= 126) {
      unsigned char ext[8];
      size_t n = len == 126 ? 2 : 8;
      if (auto err = base::ReadFull(*stream_, reinterpret_cast<char*>(ext), n)) return err;
      len = 0;
      for (size_t i = 0; i < n; ++i) len = (len << 8) | ext[i];
    }
    bool control = static_cast<uint8_t>(opcode) >= 8;
    if (control && (len > 125 || !fin)) {
      Close(1002, "protocol error");
      return base::New("websocket: bad control frame");
    }
    // Checked before the payload is allocated. Testing len alone first keeps the sum from
    // overflowing on a huge 64-bit length.
    if (len > kMaxMessage || msg.data.size() + len > kMaxMessage) {
      Close(1009, "message too big");
      return base::New("websocket: message too big");
    }
    unsigned char key[4];
    if (auto err = base::ReadFull(*stream_, reinterpret_cast<char*>(key), 4)) return err;
    std::string payload(len, '\0');
    if (len > 0) {
      if (auto err = base::ReadFull(*stream_, payload.data(), len)) return err;
    }
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ key[i % 4]);

    switch (opcode) {
      case Opcode::kPing: {
        // A ping may come between the fragments of a message; continue leaves msg and in_message
        // as they are.
        std::lock_guard lock(write_mu_);
        if (!close_sent_) writeFrame(Opcode::kPong, payload).Ignore();
        continue;
      }
      case Opcode::kPong:
        continue;
      case Opcode::kClose: {
        // The casts to unsigned keep a byte such as 0xE8 from being sign-extended. A close without
        // a code is answered with 1000.
        uint16_t code = payload.size() >= 2 ? static_cast<uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                                                    static_cast<unsigned char>(payload[1]))
                                            : 1000;
        Close(code);
        return base::ErrEOF();
      }
      case Opcode::kText:
      case Opcode::kBinary:
        if (in_message) {
          Close(1002, "protocol error");
          return base::New("websocket: new message inside a fragmented one");
        }
        msg.opcode = opcode;
        in_message = true;
        break;
      case Opcode::kContinuation:
        if (!in_message) {
          Close(1002, "protocol error");
          return base::New("websocket: continuation without a message");
        }
        break;
      default:
        Close(1002, "protocol error");
        return base::New("websocket: unknown opcode");
    }
    // A text frame "he" without the final bit and a continuation "llo" with it return one text
    // message, "hello".
    msg.data += payload;
    if (fin) return msg;
  }
}

}  // namespace agent::terminal
