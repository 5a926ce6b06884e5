// A stream taken over from the HTTP layer (a 101 answer on the client, a
// hijacked connection on the server): reads first yield the bytes the HTTP
// parser had already buffered past the message head, then the connection's
// own; writes, half-close and close go straight to the connection.
//
//   net::StreamPtr s = WithBufferedBytes(conn, br.TakeBuffered());
//   s->Write("ping");  s->CloseWrite();  ReadAll(*s);
#pragma once

#include <memory>
#include <string>

#include "base/http/bufreader.h"
#include "base/net/stream.h"

namespace base::http {

// As any Stream: one reader and one writer at a time; Close from any task.
class BufferedStream : public net::Stream {
 public:
  // reader, when given, replaces conn as the source of reads after the
  // buffered bytes (the server's connection reader, which may have a read in
  // flight).
  BufferedStream(net::StreamPtr conn, std::string buffered, std::shared_ptr<Reader> reader = nullptr);

  using Writer::Write;
  Result<size_t> Read(char* p, size_t n) override { return br_.Read(p, n); }
  Result<size_t> Write(const char* p, size_t n) override { return conn_->Write(p, n); }
  Result<size_t> WriteV(const std::string_view* parts, size_t n) override { return conn_->WriteV(parts, n); }
  Error CloseWrite() override { return conn_->CloseWrite(); }
  Error Close() override { return conn_->Close(); }
  std::string LocalAddress() const override { return conn_->LocalAddress(); }
  std::string RemoteAddress() const override { return conn_->RemoteAddress(); }

  // The connection underneath.
  const net::StreamPtr& conn() const { return conn_; }

 private:
  net::StreamPtr conn_;
  std::shared_ptr<Reader> reader_;
  BufReader br_;  // the buffered bytes, then reader_ or conn_
};

// conn itself when buffered is empty, else a BufferedStream over it.
net::StreamPtr WithBufferedBytes(net::StreamPtr conn, std::string buffered);

}  // namespace base::http
