// Helpers of this folder's tests: a temporary folder removed at the end,
// file reading and writing, and a recording process logger.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "agent/pkg/logs/logs.h"
#include "agent/pkg/logs/recording_handler.h"

namespace agent::state::testing {

// Owns a uniquely named folder from construction to destruction. In a test, declare it before the
// store that writes into it, so that it is destroyed after the store.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-state-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the buffer itself, so tmpl holds the real path only after
    // this call.
    char* made = ::mkdtemp(tmpl.data());
    EXPECT_NE(made, nullptr);
    path_ = tmpl;
  }
  ~TempDir() {
    // The error_code overloads keep the destructor from throwing; a failed clean-up goes
    // unreported.
    std::error_code ec;
    // Undo permission changes of a test before removing.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      // Done before the iterator moves on, since that is when it enters a folder and needs the
      // right to read it.
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A file that cannot be opened reads as "", the same as an empty one.
inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteText(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Uses lstat, so a symbolic link counts as present even when its target is gone.
inline bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Installs a recording logger as the process logger for the test's span.
class RecordedLogs {
 public:
  // Create it before the store, or the records logged during NewStore are missed.
  RecordedLogs() : rec_(std::make_shared<logs::RecordingHandler>()) { logs::SetLogger(logs::Slog(rec_)); }
  // Puts back the default logger and not the one installed before, so two of these should not be
  // nested.
  ~RecordedLogs() { logs::SetLogger(logs::DefaultLogger()); }
  logs::RecordingHandler& operator*() { return *rec_; }
  // The arrow reaches the handler, as in logs->Clear(), while the dot reaches the lookups below,
  // as in logs.Has().
  logs::RecordingHandler* operator->() { return rec_.get(); }

  // The first record with the message, if any.
  std::optional<logs::Record> Find(const std::string& message) const {
    for (const auto& r : rec_->Records())
      if (r.message == message) return r;
    return std::nullopt;
  }
  bool Has(const std::string& message) const { return Find(message).has_value(); }
  int CountOf(const std::string& message) const {
    int n = 0;
    for (const auto& r : rec_->Records()) n += r.message == message;
    return n;
  }

 private:
  std::shared_ptr<logs::RecordingHandler> rec_;
};

}  // namespace agent::state::testing
