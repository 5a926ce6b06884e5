// A loopback HTTP server that serves one file as a download, with Range
// support, and can cut its first answer short to stand for an interrupted
// download.
//
//   testing::ImageServer srv(imagePath);
//   srv.CutFirstAfter(4096);
//   std::string url = srv.URL("/iso/guest.iso");
//   ... srv.Ranges() == {"", "bytes=4096-"}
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
  std::string URL(const std::string& path) const;
  // The Range header of every request so far ("" for none), in order.
  std::vector<std::string> Ranges() const;
  int Requests() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace testing
