/*
 * Relays websockets to a TCP address and back, with one Bridged object for each accepted
 * connection. Start parses the options, listens on loopback and launches one thread that runs the
 * io_context, and the handlers run on that thread. A connection goes through the TLS handshake if
 * a certificate was given, the websocket accept and the TCP connect, in that order. Two
 * independent copy loops then run until either side fails. No list of connections is kept: the
 * shared pointers held by pending handlers keep each one alive.
 */
#include "testing/sshworker/wsbridge.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <array>
#include <atomic>
#include <optional>
#include <thread>

namespace testing::sshworker {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// One websocket and its TCP leg. All of it runs on the bridge's one I/O
// thread; Beast allows one read and one write under way at once.
template <class Next>
class Bridged : public std::enable_shared_from_this<Bridged<Next>> {
 public:
  Bridged(Next next, tcp::endpoint target, asio::io_context& io)
      : ws_(std::move(next)), up_(io), target_(target) {}

  void Start() {
    if constexpr (std::is_same_v<Next, tcp::socket>) {
      Accept();
    } else {
      auto self = this->shared_from_this();
      ws_.next_layer().async_handshake(asio::ssl::stream_base::server, [self](boost::system::error_code ec) {
        if (ec) return self->Shut();
        self->Accept();
      });
    }
  }

 private:
  void Accept() {
    auto self = this->shared_from_this();
    // Zero lifts Beast's limit on message size, so a large message does not end the connection.
    ws_.read_message_max(0);
    ws_.async_accept([self](boost::system::error_code ec) {
      if (ec) return self->Shut();
      self->up_.async_connect(self->target_, [self](boost::system::error_code ec) {
        if (ec) return self->Shut();
        self->ws_.binary(true);
        self->ReadWs();
        self->ReadUp();
      });
    });
  }
  // Reads one whole message and writes all of it to the TCP side before reading again. A slow
  // target therefore slows the websocket, and rbuf_ is not touched while the write still uses its
  // memory.
  void ReadWs() {
    auto self = this->shared_from_this();
    ws_.async_read(rbuf_, [self](boost::system::error_code ec, size_t) {
      if (ec) return self->Shut();
      asio::async_write(self->up_, self->rbuf_.data(), [self](boost::system::error_code ec, size_t n) {
        if (ec) return self->Shut();
        self->rbuf_.consume(n);
        self->ReadWs();
      });
    });
  }
  // The other direction: whatever one TCP read returns, up to 65536 bytes, becomes one binary
  // message. 100000 waiting bytes thus need at least two messages, and message boundaries carry no
  // meaning.
  void ReadUp() {
    auto self = this->shared_from_this();
    up_.async_read_some(asio::buffer(ubuf_), [self](boost::system::error_code ec, size_t n) {
      if (ec) return self->Shut();
      self->ws_.async_write(asio::buffer(self->ubuf_.data(), n), [self](boost::system::error_code ec, size_t) {
        if (ec) return self->Shut();
        self->ReadUp();
      });
    });
  }
  // Closing both sockets makes the other loop's pending operation fail, which calls this again;
  // the repeat is harmless because errors are ignored. The object goes once the last handler is
  // released.
  void Shut() {
    boost::system::error_code ignored;
    up_.close(ignored);
    beast::get_lowest_layer(ws_).close(ignored);
  }

  ws::stream<Next> ws_;
  tcp::socket up_;
  tcp::endpoint target_;
  beast::flat_buffer rbuf_;
  std::array<char, 64 << 10> ubuf_;
};

}  // namespace

struct WSBridge::Impl {
  // Declared first so that it is built before the acceptor that uses it and destroyed after it.
  asio::io_context io;
  std::optional<asio::ssl::context> tls;
  tcp::acceptor acceptor{io};
  tcp::endpoint target;
  // Raised on the I/O thread and read from callers' threads, hence atomic.
  std::atomic<int> accepted{0};
  std::thread thread;

  void AcceptNext() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      ++accepted;
      if (tls) {
        std::make_shared<Bridged<asio::ssl::stream<tcp::socket>>>(
            asio::ssl::stream<tcp::socket>(std::move(s), *tls), target, io)
            ->Start();
      } else {
        std::make_shared<Bridged<tcp::socket>>(std::move(s), target, io)->Start();
      }
      AcceptNext();
    });
  }
};

WSBridge::WSBridge(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

base::Result<std::unique_ptr<WSBridge>> WSBridge::Start(WSBridgeOptions opts) {
  auto impl = std::make_unique<Impl>();
  boost::system::error_code ec;
  auto colon = opts.target.rfind(':');
  if (colon == std::string::npos) return base::Errorf("wsbridge: bad target {}", opts.target);
  auto addr = asio::ip::make_address(opts.target.substr(0, colon), ec);
  if (ec) return base::Errorf("wsbridge: bad target {}: {}", opts.target, ec.message());
  impl->target = tcp::endpoint(addr, static_cast<unsigned short>(std::stoi(opts.target.substr(colon + 1))));
  if (!opts.cert_pem.empty()) {
    impl->tls.emplace(asio::ssl::context::tls_server);
    impl->tls->use_certificate_chain(asio::buffer(opts.cert_pem), ec);
    if (!ec) impl->tls->use_private_key(asio::buffer(opts.key_pem), asio::ssl::context::pem, ec);
    if (ec) return base::Errorf("wsbridge: certificate: {}", ec.message());
  }
  // Port 0 lets the system choose; Port() reads the choice back from the acceptor.
  tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
  impl->acceptor.open(local.protocol(), ec);
  if (!ec) impl->acceptor.bind(local, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Errorf("wsbridge: listen: {}", ec.message());
  // Must come before the thread starts: run() returns at once when no work is pending.
  impl->AcceptNext();
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->io.run(); });
  return std::unique_ptr<WSBridge>(new WSBridge(std::move(impl)));
}

WSBridge::~WSBridge() {
  // Stops without waiting for open connections. The join must finish before impl_ is freed, since
  // handlers use it through a raw pointer.
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int WSBridge::Port() const { return impl_->acceptor.local_endpoint().port(); }

std::string WSBridge::URL() const {
  return (impl_->tls ? "wss://localhost:" : "ws://127.0.0.1:") + std::to_string(Port()) + "/ssh";
}

int WSBridge::Accepted() const { return impl_->accepted.load(); }

}  // namespace testing::sshworker
