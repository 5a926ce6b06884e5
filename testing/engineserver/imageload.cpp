/*
 * Reads the tar body of each image load with libarchive while it arrives, and keeps a record of
 * what it held. ReadArchive pulls the body through ReadBody and gathers the entries; the handler
 * stores the result under the mutex, then answers. The handler shares ownership of the Impl, so it
 * works on even when the ImageLoads object is gone.
 */
#include "testing/engineserver/imageload.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <mutex>

#include "base/encoding.h"

namespace testing::engineserver {

namespace {

// 64 MiB, or 67108864 bytes; an entry of exactly this size is still hashed.
constexpr int64_t kHashLimit = 64 << 20;

// State for the libarchive callback. buf must outlive each call, because libarchive reads from the
// pointer it was given; error keeps the body's own failure, which is reported ahead of
// libarchive's message.
struct BodySource {
  base::Reader* body;
  std::string buf = std::string(64 * 1024, '\0');
  std::string error;
};

// Tells libarchive 0 at the end of the body and -1 on a failure, so that a broken connection is
// not taken for a finished archive.
la_ssize_t ReadBody(struct archive*, void* data, const void** out) {
  auto* src = static_cast<BodySource*>(data);
  auto n = src->body->Read(src->buf.data(), src->buf.size());
  if (!n) {
    if (!base::Is(n.error(), base::ErrEOF())) src->error = n.error().Message();
    return base::Is(n.error(), base::ErrEOF()) ? 0 : -1;
  }
  *out = src->buf.data();
  return static_cast<la_ssize_t>(*n);
}

ImageLoad ReadArchive(base::Reader& body) {
  ImageLoad load;
  BodySource src{&body};
  struct archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  if (archive_read_open(a, &src, nullptr, ReadBody, nullptr) != ARCHIVE_OK) {
    load.error = archive_error_string(a) ? archive_error_string(a) : "open failed";
    archive_read_free(a);
    return load;
  }
  std::string buf(256 * 1024, '\0');
  for (;;) {
    struct archive_entry* e = nullptr;
    int rc = archive_read_next_header(a, &e);
    if (rc == ARCHIVE_EOF) break;
    // Warnings count as failures too, since only ARCHIVE_OK goes on.
    if (rc != ARCHIVE_OK) {
      load.error = src.error.empty() ? (archive_error_string(a) ? archive_error_string(a) : "bad header") : src.error;
      break;
    }
    TarEntry te;
    te.name = archive_entry_pathname(e);
    bool is_manifest = te.name == "manifest.json";
    // Large entries are only counted: their senders check digests, and
    // hashing a GiB more would slow every streaming test down.
    bool hash = archive_entry_size(e) <= kHashLimit;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
    for (;;) {
      la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
      if (n == 0) break;
      if (n < 0) {
        load.error = src.error.empty() ? (archive_error_string(a) ? archive_error_string(a) : "bad data") : src.error;
        break;
      }
      if (hash) EVP_DigestUpdate(md, buf.data(), static_cast<size_t>(n));
      te.size += n;
      // The cap is tested before the append, so the manifest can pass 1 MiB by up to one 256 KiB
      // buffer.
      if (is_manifest && load.manifest.size() < (1 << 20)) load.manifest.append(buf.data(), static_cast<size_t>(n));
    }
    unsigned char out[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(md, out, &len);
    EVP_MD_CTX_free(md);
    if (hash) te.digest = "sha256:" + base::HexEncode(std::string_view(reinterpret_cast<char*>(out), len));
    // An entry cut short by an error is kept as well, with the size read so far.
    load.entries.push_back(std::move(te));
    if (!load.error.empty()) break;
  }
  archive_read_free(a);
  // Whatever the archive left unread still comes off the connection.
  while (body.Read(buf.data(), buf.size())) {
  }
  return load;
}

}  // namespace

struct ImageLoads::Impl {
  mutable std::mutex mu;  // guards loads and answer
  std::vector<ImageLoad> loads;
  std::optional<Answer> answer;
};

std::shared_ptr<ImageLoads> ImageLoads::Install(Server& srv) {
  auto l = std::shared_ptr<ImageLoads>(new ImageLoads());
  l->impl_ = std::make_shared<Impl>();
  auto impl = l->impl_;
  srv.HandleStreaming("POST", "/images/load", [impl](base::http::ResponseWriter& w, base::http::Request& r) {
    ImageLoad load = ReadArchive(*r.body);
    load.content_type = r.header.Get("Content-Type");
    std::optional<Answer> a;
    std::string err = load.error;
    {
      // The record is stored before the answer goes out, so a client that has its answer finds the
      // load in Loads. The answer is copied and written after the lock is released, so a slow
      // client holds nobody up.
      std::lock_guard lk(impl->mu);
      impl->loads.push_back(load);
      a = impl->answer;
    }
    // A scripted answer wins even over a failed read.
    if (a) return WriteAnswer(w, *a);
    if (!err.empty()) return WriteAnswer(w, ErrorJSON(500, err));
    WriteAnswer(w, JSON(200, "{\"stream\":\"Loaded image\\n\"}\n"));
  });
  return l;
}

std::vector<ImageLoad> ImageLoads::Loads() const {
  std::lock_guard lk(impl_->mu);
  return impl_->loads;
}

void ImageLoads::SetAnswer(Answer a) {
  std::lock_guard lk(impl_->mu);
  impl_->answer = std::move(a);
}

}  // namespace testing::engineserver
