// A relay that only moves bytes: each connection on its own task reads a
// request, writes it upstream, reads the answer until its Content-Length
// is complete and writes it back, over the same streams and reads as the
// project's server. Its rate beside the project's shows the floor of any
// proxy's hop on this machine: what the sockets and hand-offs cost with no
// parsing, routing or chain at all. For bodiless requests answered with a
// Content-Length (pings), one request at a time per connection.
//
//   auto relay = bench::BareRelay::Start(dir + "/relay.sock", engine_address);
#pragma once

#include <charconv>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/net/dial.h"
#include "base/net/listener.h"
#include "base/strings.h"
#include "base/task.h"

namespace bench {

class BareRelay {
 public:
  static std::unique_ptr<BareRelay> Start(const std::string& at, const std::string& upstream) {
    auto l = base::net::ListenUnix(at);
    if (!l) return nullptr;
    std::unique_ptr<BareRelay> r(new BareRelay());
    r->l_ = *l;
    r->accepting_ = base::Go([l = r->l_, upstream] {
      while (auto c = l->Accept(base::Background())) base::Go([c = *c, upstream] { Serve(c, upstream); });
    });
    return r;
  }

  ~BareRelay() {
    l_->Close().Ignore();
    accepting_.Wait();
  }

 private:
  BareRelay() = default;

  // The size of the answer that starts `got`: its head and Content-Length,
  // or 0 while the head is incomplete.
  static size_t AnswerSize(std::string_view got) {
    size_t end = got.find("\r\n\r\n");
    if (end == std::string_view::npos) return 0;
    std::string_view head = got.substr(0, end);
    constexpr std::string_view kName = "content-length:";
    size_t body = 0;
    for (size_t at = 0; (at = head.find("\r\n", at)) != std::string_view::npos; at += 2) {
      std::string_view line = head.substr(at + 2);
      if (!base::EqualFold(line.substr(0, kName.size()), kName)) continue;
      std::string_view value = line.substr(kName.size());
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      std::from_chars(value.data(), value.data() + value.size(), body);
    }
    return end + 4 + body;
  }

  static void Serve(const base::net::StreamPtr& c, const std::string& upstream) {
    auto up = base::net::DialUnix(base::Background(), upstream);
    if (up) {
      std::vector<char> buf(1 << 16);
      for (;;) {
        auto n = c->Read(buf.data(), buf.size());
        if (!n || !(*up)->Write(buf.data(), *n)) break;
        size_t got = 0, want = 0;
        while (want == 0 || got < want) {
          auto m = (*up)->Read(buf.data() + got, buf.size() - got);
          if (!m) break;
          got += *m;
          if (want == 0) want = AnswerSize(std::string_view(buf.data(), got));
          if (got == buf.size()) break;
        }
        if (want == 0 || got < want || !c->Write(buf.data(), got)) break;
      }
      (*up)->Close().Ignore();
    }
    c->Close().Ignore();
  }

  base::net::ListenerPtr l_;
  base::Task accepting_;
};

}  // namespace bench
