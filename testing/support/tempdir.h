// A folder under /tmp that lives as long as the object: tests put sockets,
// configuration files and fake tools there instead of the real home.
//
//   testing::support::TempDir dir("rotating_file_test");
//   std::string conf = dir.Write("cloud.properties", "cloud.token=x\n");
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace testing::support {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "qv_test") {
    std::string tmpl = "/tmp/" + prefix + ".XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of name inside the folder.
  std::string Path(const std::string& name) const { return path_ + "/" + name; }
  // Writes text to name (creating parent folders) and returns its path.
  std::string Write(const std::string& name, const std::string& text, bool executable = false) const {
    std::string p = Path(name);
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    if (executable) ::chmod(p.c_str(), 0755);
    return p;
  }

 private:
  std::string path_;
};

}  // namespace testing::support
