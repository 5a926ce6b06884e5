#include "agent/pkg/vm/iso.h"

#include <cdio/iso9660.h>

#include <cstdlib>
#include <memory>

#include <fmt/format.h>

namespace agent::vm {
namespace {

using Image = std::unique_ptr<iso9660_t, bool (*)(iso9660_t*)>;

base::Result<Image> Open(const std::string& image) {
  iso9660_t* iso = iso9660_open_ext(image.c_str(), ISO_EXTENSION_ROCK_RIDGE);
  if (!iso) return base::Errorf("open ISO image {:?}: not readable as ISO 9660", image);
  return Image(iso, iso9660_close);
}

}  // namespace

base::Result<std::string> isoReadFile(const std::string& image, const std::string& path) {
  auto iso = Open(image);
  if (!iso) return iso.error();
  iso9660_stat_t* st = iso9660_ifs_stat_translate(iso->get(), path.c_str());
  if (!st) return base::Errorf("{:?} not found in ISO image {:?}", path, image);
  std::unique_ptr<iso9660_stat_t, void (*)(iso9660_stat_t*)> stat(st, iso9660_stat_free);
  if (st->type != iso9660_stat_s::_STAT_FILE) return base::Errorf("{:?} in ISO image {:?} is not a file", path, image);
  std::string out(size_t(st->secsize) * ISO_BLOCKSIZE, '\0');
  if (st->secsize > 0) {
    long got = iso9660_iso_seek_read(iso->get(), out.data(), st->lsn, st->secsize);
    if (got != long(st->secsize) * ISO_BLOCKSIZE)
      return base::Errorf("read {:?} from ISO image {:?}: short read", path, image);
  }
  out.resize(st->size);
  return out;
}

base::Result<std::vector<IsoEntry>> isoReadDir(const std::string& image, const std::string& path) {
  auto iso = Open(image);
  if (!iso) return iso.error();
  CdioList_t* list = iso9660_ifs_readdir(iso->get(), path.c_str());
  if (!list) return base::Errorf("folder {:?} not found in ISO image {:?}", path, image);
  std::vector<IsoEntry> entries;
  for (CdioListNode_t* n = _cdio_list_begin(list); n; n = _cdio_list_node_next(n)) {
    auto* st = static_cast<iso9660_stat_t*>(_cdio_list_node_data(n));
    std::string name = st->filename;
    if (name != "." && name != "..") entries.push_back({name, st->type == iso9660_stat_s::_STAT_DIR});
  }
  iso9660_filelist_free(list);
  return entries;
}

base::Result<std::vector<std::string>> isoListDir(const std::string& image, const std::string& path) {
  auto entries = isoReadDir(image, path);
  if (!entries) return entries.error();
  std::vector<std::string> names;
  for (auto& e : *entries) names.push_back(e.name);
  return names;
}

base::Result<std::string> isoVolumeID(const std::string& image) {
  auto iso = Open(image);
  if (!iso) return iso.error();
  char* id = nullptr;
  if (!iso9660_ifs_get_volume_id(iso->get(), &id) || !id) return base::Errorf("ISO image {:?} has no volume id", image);
  std::string out = id;
  std::free(id);
  return out;
}

}  // namespace agent::vm
