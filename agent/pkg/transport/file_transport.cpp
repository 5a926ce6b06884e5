// Answers for file: URLs, as a static file server rooted at "/" gives them.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "agent/pkg/transport/round_trippers.h"
#include "base/html.h"
#include "base/http/status.h"
#include "base/io.h"
#include "base/url/escape.h"
#include "base/url/path.h"

namespace agent::transport {

namespace {

// A file's bytes, read as the body is read.
class FileBody final : public base::ReadCloser {
 public:
  // Takes ownership of fd, which is closed by Close or, failing that, by the destructor.
  explicit FileBody(int fd) : fd_(fd) {}
  ~FileBody() override { Close().Ignore(); }
  base::Result<size_t> Read(char* p, size_t n) override {
    if (fd_ < 0) return base::New("read on closed file body");
    // Must not reach read(): its 0 for an empty buffer would look like the end of the file.
    if (n == 0) return size_t{0};
    for (;;) {
      ssize_t got = ::read(fd_, p, n);
      if (got > 0) return static_cast<size_t>(got);
      if (got == 0) return base::ErrEOF();
      // A read interrupted by a signal is tried again; other failures end the loop.
      if (errno != EINTR) return base::Errorf("read file: {}", std::strerror(errno));
    }
  }
  base::Error Close() override {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second Close, such as the destructor's, harmless; the number may by then belong to
    // another open file.
    fd_ = -1;
    return base::Error();
  }

 private:
  int fd_;
};

// Formats in UTC, as the literal GMT in the pattern requires: 0 gives "Thu, 01 Jan 1970 00:00:00
// GMT".
std::string HTTPDate(time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::string ContentType(const std::string& path, int fd) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".json", "application/json"},         {".txt", "text/plain; charset=utf-8"},
      {".html", "text/html; charset=utf-8"}, {".xml", "text/xml; charset=utf-8"},
      {".yaml", "application/yaml"},         {".yml", "application/yaml"},
      {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
  };
  for (const auto& [ext, type] : kTypes) {
    std::string_view e(ext);
    // The match is case-sensitive and on the end of the path, so "a.JSON" goes on to the check of
    // its bytes.
    if (path.size() >= e.size() && path.compare(path.size() - e.size(), e.size(), e) == 0) return type;
  }
  // Otherwise: text unless the first bytes hold a NUL.
  char head[512];
  // pread leaves the file offset at 0, so the body later starts at the first byte. An empty file
  // or a failed read falls through to plain text.
  ssize_t n = ::pread(fd, head, sizeof head, 0);
  if (n > 0 && std::find(head, head + n, '\0') != head + n) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

// Sets neither body nor length; each caller has to add both.
base::http::ResponsePtr NewResponse(const base::http::RequestPtr& req, int status) {
  auto resp = std::make_shared<base::http::Response>();
  resp->status = status;
  resp->status_text = base::http::StatusText(status);
  resp->request = req;
  resp->trailer = std::make_shared<base::http::Header>();
  return resp;
}

base::http::ResponsePtr TextResponse(const base::http::RequestPtr& req, int status, std::string text) {
  auto resp = NewResponse(req, status);
  resp->header.Set("Content-Type", "text/plain; charset=utf-8");
  resp->header.Set("X-Content-Type-Options", "nosniff");
  // Taken before the text is moved into the body. A HEAD answer thus states the length a GET would
  // have.
  resp->content_length = static_cast<int64_t>(text.size());
  resp->body = req->method == "HEAD" ? base::http::EmptyBody() : base::http::StringBody(std::move(text));
  return resp;
}

base::http::ResponsePtr Listing(const base::http::RequestPtr& req, const std::string& dir) {
  std::vector<std::string> names;
  // A directory that cannot be opened gives an empty list, still with status 200.
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st{};
      // stat follows links, so a link to a directory gets the slash too. An entry whose stat
      // fails, such as a dangling link, is listed without one.
      if (::stat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) name += "/";
      names.push_back(std::move(name));
    }
    ::closedir(d);
  }
  // readdir promises no order. The added slash takes part in the sorting: "a.txt" comes before
  // "a/".
  std::sort(names.begin(), names.end());
  std::string html = "<pre>\n";
  // In the link a name is escaped for the URL first and then for HTML; the visible text needs only
  // the HTML step.
  for (const auto& n : names)
    html += "<a href=\"" + base::HTMLEscape(base::url::Escape(n, base::url::Encoding::kPath)) + "\">" + base::HTMLEscape(n) + "</a>\n";
  html += "</pre>\n";
  auto resp = NewResponse(req, base::http::kStatusOK);
  resp->header.Set("Content-Type", "text/html; charset=utf-8");
  resp->content_length = static_cast<int64_t>(html.size());
  resp->body = req->method == "HEAD" ? base::http::EmptyBody() : base::http::StringBody(std::move(html));
  return resp;
}

}  // namespace

// Failures to open or examine the file become HTTP answers, not errors, so a caller has to look at
// the status.
base::Result<base::http::ResponsePtr> ServeFile(const base::http::RequestPtr& req) {
  if (req->body) req->body->Close().Ignore();
  std::string path = base::url::CleanPath("/" + req->url.path);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return TextResponse(req, base::http::kStatusNotFound, "404 page not found\n");
    if (errno == EACCES || errno == EPERM) return TextResponse(req, base::http::kStatusForbidden, "403 Forbidden\n");
    return TextResponse(req, base::http::kStatusInternalServerError, "500 Internal Server Error\n");
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return TextResponse(req, base::http::kStatusInternalServerError, "500 Internal Server Error\n");
  }
  // Opening a directory read-only succeeds, so it is told apart only here. Listing opens the path
  // anew, and this descriptor can go.
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return Listing(req, path);
  }
  auto resp = NewResponse(req, base::http::kStatusOK);
  resp->header.Set("Content-Type", ContentType(path, fd));
  resp->header.Set("Last-Modified", HTTPDate(st.st_mtime));
  resp->header.Set("Accept-Ranges", "bytes");
  // Size and date come from fstat on the open descriptor, so they describe the file that is read
  // even if the path is replaced meanwhile.
  resp->content_length = static_cast<int64_t>(st.st_size);
  resp->header.Set("Content-Length", std::to_string(st.st_size));
  if (req->method == "HEAD") {
    ::close(fd);
    resp->body = base::http::EmptyBody();
  } else {
    // The descriptor now belongs to the body; the paths above that return or answer without it
    // close it themselves.
    resp->body = std::make_shared<FileBody>(fd);
  }
  return resp;
}

}  // namespace agent::transport
