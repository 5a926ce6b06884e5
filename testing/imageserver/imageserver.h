// A loopback HTTP server that serves one file as a download, with Range
// support honouring If-Range (a strong ETag from the content, and
// Last-Modified), and can cut its first answer short to stand for an
// interrupted download. A path ending in ".sha256" is the published digest
// (404 until PublishDigest).
//
//   testing::ImageServer srv(imagePath);
//   srv.CutFirstAfter(4096);
//   std::string url = srv.URL("/iso/guest.iso");
//   ... srv.Ranges() == {"", "bytes=4096-"}, srv.IfRanges() == {"", srv.ETag()}
//
// Several tasks may use one server at once.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace testing {

class ImageServer {
 public:
  // Serves the file at path for every GET; its content is read at each
  // request.
  explicit ImageServer(std::string path);
  ~ImageServer();
  ImageServer(const ImageServer&) = delete;
  ImageServer& operator=(const ImageServer&) = delete;

  // The next answer announces the whole length but ends the connection
  // after n bytes of body.
  void CutFirstAfter(int64_t n);
  // The next answer to a Range request starts n bytes before the asked
  // start, as a server that ignores the asked range would.
  void ShiftNextRange(int64_t n);
  // Serves text at every path ending in ".sha256".
  void PublishDigest(std::string text);
  std::string URL(const std::string& path) const;
  // The entity tag of the file's current content.
  std::string ETag() const;
  // The Range and If-Range headers of every request for the file so far
  // ("" for none), in order; digest requests are not counted.
  std::vector<std::string> Ranges() const;
  std::vector<std::string> IfRanges() const;
  int Requests() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace testing
