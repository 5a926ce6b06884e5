// StdCopy splits the engine's multiplexed output stream (standard output
// and standard error of a container or exec, interleaved in frames) into
// two writers:
//
//   auto [n, err] = client::StdCopy(stdout_writer, stderr_writer, *resp.Reader);
//   if (err) return base::Wrap(err, "read exec output");
//
// A frame is an 8-byte header (stream byte, three unused bytes, payload
// length as 32-bit big-endian) followed by the payload.
#pragma once

#include <cstdint>

#include "base/io.h"

namespace engine::client {

// The stream byte of a frame.
enum class StdType : uint8_t {
  Stdin = 0,  // delivered to the standard-output writer
  Stdout = 1,
  Stderr = 2,
  Systemerr = 3,  // the engine's own error; its payload is the message
};

// "short write": a writer took fewer bytes than it was given.
const base::Error& ErrShortWrite();

struct StdCopyResult {
  int64_t written = 0;  // payload bytes written to the two writers
  base::Error err;
};

// Copies frames from src until it ends. The end of src, even inside a
// frame, is no error: the partial header or frame is dropped. A frame that
// fits the 32 KiB buffer is written with one write once it is whole; a
// larger one is handed on in pieces as it arrives (memory stays bounded by
// the buffer whatever length a header claims), so a source that ends inside
// such a frame leaves the pieces already written.
// Failures: an engine error frame gives the count so far and "error from
// daemon in stream: <message>"; a stream byte above 3 gives 0 and
// "Unrecognized input header: <byte>"; a read error other than the end, a
// write error or ErrShortWrite() give 0 and that error. Neither src nor the
// writers are closed.
[[nodiscard]] StdCopyResult StdCopy(base::Writer& dstout, base::Writer& dsterr, base::Reader& src);

}  // namespace engine::client
