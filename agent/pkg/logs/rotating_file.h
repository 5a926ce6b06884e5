// A log file that rotates by size: writes append to the file, and a write
// that would take it past the size limit first moves it aside as
// "<name>-<UTC stamp>.<ext>" (stamp 2025-01-31T14-05-00.123) and starts a new
// one. Rotated files beyond the count limit, or older than the age limit by
// their stamps, are deleted. Nothing is compressed.
//
//   logs::RotatingFile f({.path = dir + "/app.log"});
//   f.Write(line);
//   f.Close().Ignore();     // a later write opens the file again
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/io.h"

namespace agent::logs {

struct RotatingFileOptions {
  std::string path;
  int64_t max_size = 5 * 1024 * 1024;  // bytes per file
  int max_backups = 20;                // rotated files kept; 0 keeps all
  base::Duration max_age = std::chrono::hours(24 * 10);  // 0 keeps any age
  base::Clock* clock = nullptr;        // RealClock() when null
};

// Several tasks may write to one RotatingFile at once; each write is whole.
class RotatingFile : public base::WriteCloser {
 public:
  explicit RotatingFile(RotatingFileOptions opts);
  ~RotatingFile() override;

  // Writes all of p, rotating first when the file would grow past the size
  // limit. A single write larger than the limit goes whole into a new file.
  // The file and missing parent folders (0700) are made on first write; the
  // file is created with permission 0600. Fails with the file system's error.
  base::Result<size_t> Write(const char* p, size_t n) override;
  using base::Writer::Write;
  // Closes the file; a later write opens it again.
  base::Error Close() override;
  // Moves the present file aside now and starts a new one.
  base::Error Rotate();

  const std::string& path() const { return opts_.path; }

 private:
  base::Error OpenLocked(size_t next_write);
  base::Error RotateLocked();
  base::Error OpenNewLocked();
  void PruneLocked();
  std::string BackupName(base::Time t) const;

  RotatingFileOptions opts_;
  std::string dir_, prefix_, ext_;
  std::mutex mu_;  // guards fd_, size_ and the rotation
  int fd_ = -1;
  int64_t size_ = 0;
};

}  // namespace agent::logs
