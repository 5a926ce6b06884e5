/*
 * Builds the stream that serves leftover bytes first, and hands back the bare connection when
 * there are none.
 */
#include "base/http/buffered_stream.h"

namespace base::http {

// br_ holds a raw pointer into reader_ or conn_, so both are declared, and thus initialised,
// before it.
BufferedStream::BufferedStream(net::StreamPtr conn, std::string buffered, std::shared_ptr<Reader> reader)
    : conn_(std::move(conn)),
      reader_(std::move(reader)),
      br_(reader_ ? reader_.get() : static_cast<Reader*>(conn_.get()), std::move(buffered)) {}

net::StreamPtr WithBufferedBytes(net::StreamPtr conn, std::string buffered) {
  if (buffered.empty()) return conn;
  return std::make_shared<BufferedStream>(std::move(conn), std::move(buffered));
}

}  // namespace base::http
