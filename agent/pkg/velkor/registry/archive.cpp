/*
 * Writes a resolved image as a tar stream: the registry client delivers each layer, libarchive
 * frames it, and a callback hands finished blocks to the caller's writer. Entries go out in a
 * fixed order, with the manifest first, then the blob directories, the configuration and each
 * distinct layer. The tar wrapper needs Open before any entry, Begin before Data, and Close at the
 * end. A failure of the caller's writer is kept beside the tar state, so that it reaches the
 * caller in place of libarchive's own message.
 */
#include "agent/pkg/velkor/registry/archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <set>

#include "base/json/output.h"

namespace agent::velkor::registry {

namespace {

// "sha256:ab12" becomes "blobs/sha256/ab12". The prefix is cut by length and not checked here, so
// the digest must already be known to start with it.
std::string BlobPath(const std::string& digest) { return "blobs/sha256/" + digest.substr(std::string("sha256:").size()); }

std::string Quoted(std::string_view s) {
  std::string out;
  base::json::AppendQuoted(&out, s, true);
  return out;
}

// The callback can only signal failure by a number, so the writer's real error waits here until
// Failure picks it up.
struct Sink {
  base::Writer* out;
  base::Error err;
};

la_ssize_t WriteOut(struct archive*, void* data, const void* buf, size_t n) {
  auto* sink = static_cast<Sink*>(data);
  auto w = sink->out->Write(static_cast<const char*>(buf), n);
  if (!w) {
    sink->err = w.error();
    return -1;
  }
  return static_cast<la_ssize_t>(n);
}

struct ArchiveFree {
  void operator()(struct archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(struct archive_entry* e) const { archive_entry_free(e); }
};

class TarWriter {
 public:
  explicit TarWriter(base::Writer& out) : a_(archive_write_new()) { sink_.out = &out; }

  base::Error Open() {
    // This format adds extended headers only to entries that need them, such as a blob too large
    // for the plain size field.
    archive_write_set_format_pax_restricted(a_.get());
    // Large blocks: each one is a synchronous hand-over to the upload.
    archive_write_set_bytes_per_block(a_.get(), 256 * 1024);
    // A value of 1 leaves the last block unpadded; otherwise even a tiny archive would grow to a
    // full 256 KiB.
    archive_write_set_bytes_in_last_block(a_.get(), 1);
    if (archive_write_open(a_.get(), &sink_, nullptr, WriteOut, nullptr) != ARCHIVE_OK) return Failure("open");
    return base::Error();
  }

  base::Error Dir(const std::string& name) {
    std::unique_ptr<struct archive_entry, EntryFree> e(archive_entry_new());
    archive_entry_set_pathname(e.get(), name.c_str());
    archive_entry_set_filetype(e.get(), AE_IFDIR);
    archive_entry_set_perm(e.get(), 0755);
    if (archive_write_header(a_.get(), e.get()) != ARCHIVE_OK) return Failure(name);
    return base::Error();
  }

  // A tar header precedes its data, so the size has to be known here and the Data calls that
  // follow must add up to it.
  base::Error Begin(const std::string& name, int64_t size) {
    std::unique_ptr<struct archive_entry, EntryFree> e(archive_entry_new());
    archive_entry_set_pathname(e.get(), name.c_str());
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_perm(e.get(), 0644);
    archive_entry_set_size(e.get(), size);
    if (archive_write_header(a_.get(), e.get()) != ARCHIVE_OK) return Failure(name);
    return base::Error();
  }

  base::Error Data(const char* p, size_t n, const std::string& name) {
    while (n > 0) {
      la_ssize_t w = archive_write_data(a_.get(), p, n);
      // libarchive may take fewer bytes than offered, hence the loop. Zero counts as a failure
      // too, for instance when the announced size is used up; otherwise the loop would never end.
      if (w <= 0) return Failure(name);
      p += w;
      n -= static_cast<size_t>(w);
    }
    return base::Error();
  }

  base::Error File(const std::string& name, const std::string& content) {
    if (auto err = Begin(name, static_cast<int64_t>(content.size()))) return err;
    return Data(content.data(), content.size(), name);
  }

  base::Error Close() {
    // Closing writes the end marker and the last buffered block, so the output can still fail
    // here.
    if (archive_write_close(a_.get()) != ARCHIVE_OK) return Failure("close");
    return base::Error();
  }

 private:
  base::Error Failure(const std::string& what) {
    if (sink_.err) return sink_.err;
    const char* msg = archive_error_string(a_.get());
    return base::Errorf("write {} to the archive: {}", what, msg ? msg : "failed");
  }

  std::unique_ptr<struct archive, ArchiveFree> a_;
  Sink sink_;
};

}  // namespace

std::string ArchiveManifest(const ResolvedImage& img, const std::vector<std::string>& repo_tags) {
  std::string out = "[{\"Config\":" + Quoted(BlobPath(img.config_descriptor.Digest)) + ",\"RepoTags\":[";
  for (size_t i = 0; i < repo_tags.size(); ++i) out += (i ? "," : "") + Quoted(repo_tags[i]);
  out += "],\"Layers\":[";
  // A layer the image repeats is listed each time, in image order, although its blob is stored
  // once.
  for (size_t i = 0; i < img.layers.size(); ++i) out += (i ? "," : "") + Quoted(BlobPath(img.layers[i].Digest));
  return out + "]}]\n";
}

base::Error WriteImageArchive(const base::Context& ctx, Client& client, const ResolvedImage& img,
                              const std::vector<std::string>& repo_tags, base::Writer& out) {
  TarWriter tar(out);
  if (auto err = tar.Open()) return err;
  // The manifest goes first: everything it names is known before any layer
  // is fetched.
  if (auto err = tar.File("manifest.json", ArchiveManifest(img, repo_tags))) return err;
  for (const char* d : {"blobs/", "blobs/sha256/"}) {
    if (auto err = tar.Dir(d)) return err;
  }
  if (auto err = tar.File(BlobPath(img.config_descriptor.Digest), img.config)) return err;
  std::set<std::string> written;
  std::string buf(256 * 1024, '\0');
  for (const auto& layer : img.layers) {
    if (!written.insert(layer.Digest).second) continue;  // a layer the image repeats
    std::string name = BlobPath(layer.Digest);
    // Opening the blob before writing the header means that a layer the registry refuses leaves no
    // empty entry.
    auto body = client.OpenBlob(ctx, layer);
    if (!body) return base::Wrapf(body.error(), "fetch layer {}", layer.Digest);
    if (auto err = tar.Begin(name, layer.Size)) {
      (*body)->Close().Ignore();
      return err;
    }
    for (;;) {
      auto n = (*body)->Read(buf.data(), buf.size());
      if (!n) {
        (*body)->Close().Ignore();
        // The body reports a plain end only after size and digest matched. A mismatch arrives as
        // another error, when the layer's bytes may already be in out.
        if (base::Is(n.error(), base::ErrEOF())) break;
        return base::Wrapf(n.error(), "fetch layer {}", layer.Digest);
      }
      if (auto err = tar.Data(buf.data(), *n, name)) {
        (*body)->Close().Ignore();
        return err;
      }
    }
  }
  return tar.Close();
}

}  // namespace agent::velkor::registry
