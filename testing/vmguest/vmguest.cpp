/*
 * Puts together the test guest's initial RAM disk from host files and picks the host kernel that
 * goes with it. Build gathers the contents in an in-memory Image and writes them as one cpio
 * archive at the end, so an error before that step writes no archive. The kernel release is
 * settled first, because the module list, the module files and the kernel path all derive from it.
 * The files placed under /etc/vmguest are the contract with the guest's init, which looks for the
 * module list and the two scripts at those fixed paths.
 */
#include "testing/vmguest/vmguest.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "base/exec.h"
#include "base/fs.h"

namespace testing::vmguest {

namespace {

// What drives every device the binding can configure.
const char* const kBaseModules[] = {"virtio_pci", "virtio_blk",     "virtio_net", "virtio_console",
                                    "virtio-rng", "virtio_balloon", "evdev",      "button"};

// A renewed lease runs the same branch as a new one, so the old default routes are deleted until
// route fails, and resolv.conf is emptied before the servers are added. Of several routers only
// the first is used.
constexpr const char* kDHCPScript = R"(#!/bin/sh
# udhcpc calls this with the lease in its environment.
case "$1" in
  deconfig)
    ifconfig "$interface" 0.0.0.0 up ;;
  bound|renew)
    ifconfig "$interface" "$ip" netmask "${subnet:-255.255.255.0}" up
    if [ -n "$router" ]; then
      while route del default gw 0.0.0.0 dev "$interface" 2>/dev/null; do :; done
      for r in $router; do route add default gw "$r" dev "$interface"; break; done
    fi
    : > /etc/resolv.conf
    for d in $dns; do echo "nameserver $d" >> /etc/resolv.conf; done
    echo "vmguest: dhcp $ip" > /dev/console ;;
esac
exit 0
)";

struct Entry {
  enum Kind { kFile, kDir, kLink } kind;
  std::string data;  // content, or the link's target
  int mode = 0644;
};

// The RAM disk's contents, one entry per absolute guest path. Adding a file or a link adds its
// parent folders too. For files the last call wins; a folder or link never replaces an entry that
// is already there.
class Image {
 public:
  void Dir(const std::string& path) {
    if (path.empty() || path == "/") return;
    // Parents come first by recursion: "/etc/vmguest" enters "/etc", then itself. The recursion
    // ends at "/", which gets no entry of its own.
    Dir(base::fs::DirName(path));
    entries_.emplace(path, Entry{Entry::kDir, "", 0755});
  }
  void FileText(const std::string& path, std::string data, int mode) {
    Dir(base::fs::DirName(path));
    entries_[path] = Entry{Entry::kFile, std::move(data), mode};
  }
  base::Error HostFile(const std::string& host, const std::string& path, int mode = -1) {
    auto data = base::fs::ReadFile(host);
    if (!data) return data.error();
    // A negative mode means the host file's own permission bits; the mask strips the file type
    // from st_mode.
    if (mode < 0) {
      auto st = base::fs::Stat(host);
      mode = st ? static_cast<int>(st->st_mode & 07777) : 0644;
    }
    FileText(path, std::move(*data), mode);
    return base::Error();
  }
  void Link(const std::string& path, std::string target) {
    Dir(base::fs::DirName(path));
    entries_.emplace(path, Entry{Entry::kLink, std::move(target), 0777});
  }

  base::Error Write(const std::string& out) {
    std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(), archive_write_free);
    archive_write_set_format_cpio_newc(a.get());
    if (archive_write_open_filename(a.get(), out.c_str()) != ARCHIVE_OK)
      return base::Errorf("write {}: {}", out, archive_error_string(a.get()));
    // Sorted paths put every folder before what it holds.
    for (const auto& [path, e] : entries_) {
      std::unique_ptr<archive_entry, decltype(&archive_entry_free)> ent(archive_entry_new(), archive_entry_free);
      // Archive names are relative to the root, so "/etc/passwd" is stored as "etc/passwd".
      archive_entry_set_pathname(ent.get(), path.substr(1).c_str());
      // Root owns everything in the guest, whoever owns the file on the host.
      archive_entry_set_uid(ent.get(), 0);
      archive_entry_set_gid(ent.get(), 0);
      switch (e.kind) {
        case Entry::kDir:
          archive_entry_set_filetype(ent.get(), AE_IFDIR);
          archive_entry_set_size(ent.get(), 0);
          break;
        case Entry::kLink:
          archive_entry_set_filetype(ent.get(), AE_IFLNK);
          archive_entry_set_symlink(ent.get(), e.data.c_str());
          archive_entry_set_size(ent.get(), 0);
          break;
        case Entry::kFile:
          archive_entry_set_filetype(ent.get(), AE_IFREG);
          archive_entry_set_size(ent.get(), static_cast<la_int64_t>(e.data.size()));
          break;
      }
      archive_entry_set_perm(ent.get(), static_cast<mode_t>(e.mode));
      if (archive_write_header(a.get(), ent.get()) != ARCHIVE_OK)
        return base::Errorf("write {}: {}: {}", out, path, archive_error_string(a.get()));
      if (e.kind == Entry::kFile && !e.data.empty() &&
          archive_write_data(a.get(), e.data.data(), e.data.size()) != static_cast<la_ssize_t>(e.data.size()))
        return base::Errorf("write {}: {}: {}", out, path, archive_error_string(a.get()));
    }
    // Closing writes out what is still buffered, so a full disk may show up only here.
    if (archive_write_close(a.get()) != ARCHIVE_OK) return base::Errorf("write {}: {}", out, archive_error_string(a.get()));
    return base::Error();
  }

 private:
  std::map<std::string, Entry> entries_;
};

// Cutting at ".ko" also drops a compression suffix: "kernel/fs/isofs/isofs.ko.xz" gives "isofs".
std::string ModuleName(const std::string& rel) {
  std::string name = base::fs::BaseName(rel);
  if (auto dot = name.find(".ko"); dot != std::string::npos) name.resize(dot);
  return name;
}

// The kernel treats '-' and '_' in module names as the same, but file names use both. Keys and
// lookups both pass through here, so "virtio-rng" finds virtio_rng.
std::string Canonical(std::string n) {
  std::replace(n.begin(), n.end(), '-', '_');
  return n;
}

// Module name -> (path relative to the modules folder, dependencies).
base::Result<std::map<std::string, std::pair<std::string, std::vector<std::string>>>> ReadModulesDep(
    const std::string& dir) {
  auto text = base::fs::ReadFile(dir + "/modules.dep");
  if (!text) return text.error();
  std::map<std::string, std::pair<std::string, std::vector<std::string>>> out;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string rel = line.substr(0, colon);
    std::vector<std::string> deps;
    std::istringstream ds(line.substr(colon + 1));
    std::string d;
    while (ds >> d) deps.push_back(d);
    // A line "kernel/a.ko: kernel/b.ko kernel/c.ko" is stored under "a" with its own path and the
    // paths of b and c; a module that needs nothing gets an empty list.
    out[Canonical(ModuleName(rel))] = {rel, deps};
  }
  return out;
}

base::Result<std::string> Busybox() {
  for (const char* p : {"/bin/busybox", "/usr/bin/busybox"}) {
    if (base::fs::Stat(p)) return std::string(p);
  }
  return base::New("busybox is not installed: install busybox-static (scripts/install-deps.sh)");
}

base::Error AddProgram(Image& img, const std::string& program) {
  if (auto err = img.HostFile(program, program)) return err;
  base::exec::Cmd ldd{.Path = "ldd", .Args = {program}};
  auto [out, err] = ldd.Output(base::Background());
  if (err) return base::Error();  // static programs: "not a dynamic executable"
  std::istringstream in(out);
  std::string word;
  // In "libc.so.6 => /lib/libc.so.6 (0x7f00)" only the second path starts with '/', so names,
  // arrows and load addresses drop out. Libraries and the loader keep their host paths, which is
  // where the program looks for them.
  while (in >> word) {
    if (word.empty() || word[0] != '/') continue;
    if (auto e = img.HostFile(word, word)) return base::Wrapf(e, "copy a library of {}", program);
  }
  return base::Error();
}

}  // namespace

void WithDHCPClient(Recipe& recipe) {
  recipe.Files.push_back({.Path = "/etc/vmguest/udhcpc.script", .Content = kDHCPScript, .Mode = 0755});
  recipe.Rc.push_back("ifconfig lo 127.0.0.1 up");
  // With -b udhcpc goes to the background when no lease comes at once, so later rc lines may run
  // before eth0 has an address.
  recipe.Rc.push_back("udhcpc -b -i eth0 -s /etc/vmguest/udhcpc.script >/dev/null 2>&1");
}

base::Result<std::string> FindKernelRelease() {
  std::vector<std::string> releases;
  if (DIR* d = opendir("/boot")) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name.rfind("vmlinuz-", 0) != 0) continue;
      std::string rel = name.substr(8);
      // A kernel without modules.dep is passed over, since Build could not resolve its modules.
      if (base::fs::Stat("/lib/modules/" + rel + "/modules.dep")) releases.push_back(rel);
    }
    closedir(d);
  }
  if (releases.empty())
    return base::New("no Linux kernel with modules in /boot: install linux-image-cloud-amd64 (scripts/install-deps.sh)");
  // Version order, not plain text order: "6.1.0-9" comes before "6.1.0-10", so the last element is
  // the newest.
  std::sort(releases.begin(), releases.end(),
            [](const std::string& a, const std::string& b) { return strverscmp(a.c_str(), b.c_str()) < 0; });
  return releases.back();
}

base::Result<Guest> Build(const std::string& folder, const Recipe& recipe) {
  auto release = FindKernelRelease();
  if (!release) return release.error();
  std::string moddir = "/lib/modules/" + *release;
  auto deps = ReadModulesDep(moddir);
  if (!deps) return base::Wrap(deps.error(), "read the kernel's module list");
  auto busybox = Busybox();
  if (!busybox) return busybox.error();

  Image img;
  // Init mounts file systems on several of these and does not create them itself, so they must
  // exist in the archive.
  for (const char* d : {"/proc", "/sys", "/dev", "/run", "/tmp", "/root", "/etc/vmguest", "/mnt"}) img.Dir(d);
  if (auto err = img.HostFile(VMGUEST_INIT, "/init", 0755)) return base::Wrap(err, "the guest's init");
  if (auto err = img.HostFile(*busybox, "/bin/busybox", 0755)) return err;
  // Asking the binary itself keeps the links in step with the applets it was built with. Init
  // needs one of them, /bin/sh, to run the scripts.
  base::exec::Cmd list{.Path = *busybox, .Args = {"--list"}};
  auto [applets, lerr] = list.Output(base::Background());
  if (lerr) return base::Wrap(lerr, "busybox --list");
  std::istringstream as(applets);
  for (std::string a; as >> a;) {
    if (a != "busybox") img.Link("/bin/" + a, "busybox");
  }
  img.Link("/sbin", "bin");
  img.FileText("/etc/passwd", "root:x:0:0:root:/root:/bin/sh\n", 0644);
  img.FileText("/etc/group", "root:x:0:\n", 0644);
  img.FileText("/etc/hostname", "vmguest\n", 0644);

  // Modules in dependency order.
  std::vector<std::string> order;
  std::set<std::string> seen;
  std::function<base::Error(const std::string&)> add = [&](const std::string& rel) -> base::Error {
    // Marking a module before its dependencies are visited lists a shared one once and would end
    // the recursion even on a cycle.
    if (!seen.insert(rel).second) return base::Error();
    auto it = deps->find(Canonical(ModuleName(rel)));
    if (it != deps->end()) {
      for (const auto& d : it->second.second) {
        if (auto err = add(d)) return err;
      }
    }
    // A module goes in after everything it needs: if a needs b and b needs c, the order is c, b,
    // a. Init loads the list from top to bottom and does not resolve dependencies, so this order
    // matters.
    order.push_back(rel);
    return base::Error();
  };
  std::vector<std::string> wanted(std::begin(kBaseModules), std::end(kBaseModules));
  wanted.insert(wanted.end(), recipe.Modules.begin(), recipe.Modules.end());
  for (const auto& name : wanted) {
    auto it = deps->find(Canonical(name));
    // The same holds for recipe.Modules: a name that modules.dep lacks is no error.
    if (it == deps->end()) continue;  // built into this kernel
    if (auto err = add(it->second.first)) return err;
  }
  std::string modlist;
  for (const auto& rel : order) {
    // The guest path leaves out the release folder, which works because init opens each module by
    // the full path in the list.
    std::string guest_path = "/lib/modules/" + rel;
    if (auto err = img.HostFile(moddir + "/" + rel, guest_path, 0644)) return err;
    modlist += guest_path + "\n";
  }
  img.FileText("/etc/vmguest/modules", modlist, 0644);

  for (const auto& p : recipe.Programs) {
    if (auto err = AddProgram(img, p)) return err;
  }
  for (const auto& f : recipe.Files) {
    if (!f.HostPath.empty()) {
      if (auto err = img.HostFile(f.HostPath, f.Path, f.Mode)) return err;
    } else {
      img.FileText(f.Path, f.Content, f.Mode);
    }
  }
  // Written after the recipe's files, so a recipe file at this path would be replaced.
  std::string rc = "#!/bin/sh\nhostname vmguest\n";
  for (const auto& l : recipe.Rc) rc += l + "\n";
  img.FileText("/etc/vmguest/rc", rc, 0755);
  // Without shutdown lines the script is absent, and init then goes straight on to ending the
  // processes.
  if (!recipe.Shutdown.empty()) {
    std::string sd = "#!/bin/sh\n";
    for (const auto& l : recipe.Shutdown) sd += l + "\n";
    img.FileText("/etc/vmguest/rc.shutdown", sd, 0755);
  }

  Guest g;
  g.Release = *release;
  g.Kernel = "/boot/vmlinuz-" + *release;
  g.Initrd = base::fs::JoinPath(folder, "initrd.cpio");
  // The console is the virtio port, and panic=-1 makes a panicked kernel reboot at once instead of
  // hanging.
  g.CommandLine = "console=hvc0 panic=-1";
  // The folder must already exist; an older initrd.cpio in it is overwritten.
  if (auto err = img.Write(g.Initrd)) return err;
  return g;
}

}  // namespace testing::vmguest
