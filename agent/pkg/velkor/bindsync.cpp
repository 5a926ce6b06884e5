/*
 * Turns local bind sources in a container create into worker folders backed by file sync sessions.
 * The body is decoded into records for decisions and parsed into text editors for changes. A
 * source that needs syncing is checked against the allow list, matched to a session or given a new
 * one, and replaced by its worker path. The sessions used are flushed before the edited body goes
 * to the engine, and warnings gathered on the way are merged into a 201 answer. One object serves
 * concurrent requests, which meet in a single-flight table when they need the same folder.
 */
#include "agent/pkg/velkor/bindsync.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "agent/pkg/velkor/jsonedit.h"
#include "agent/pkg/velkor/fsblock.h"
#include "agent/pkg/velkor/mounts/mounts.h"
#include "base/fs.h"
#include "base/json/codec.h"
#include "base/singleflight.h"
#include <algorithm>
#include <optional>
#include "base/url/path.h"
#include "engine/api/types/container/create.h"

namespace agent::velkor {
namespace {

using engine::api::types::mount::Mount;

// The separator is added only once there is text, so empty parts at the front leave no separator
// behind.
std::string JoinText(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// The session that covers a mount source, and the worker path of that very source. The path may
// lie below the session's own root; the id goes to the flush and the path into the request.
struct Synced {
  std::string id;
  std::string remote;
};

// What validateMountSource found: the folder to sync (symbolic links
// resolved) and the warnings for the create answer.
struct Source {
  std::string real;
  std::vector<std::string> warnings;
};

// Matches whole path parts: /a/bc is not under /a/b, because the character after the root must be
// a slash. Both arguments must be cleaned first, since a root written /a/ would not match /a/b.
// The root / has its own case, as /etc has no second slash to find.
bool Under(const std::string& path, const std::string& root) {
  if (root == "/") return !path.empty() && path[0] == '/';
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/');
}

// path with every existing leading part resolved (links followed); the
// parts that do not exist yet are appended as written.
std::string ResolveReal(const std::string& path) {
  std::string clean = base::url::CleanPath(path);
  std::string head = clean, tail;
  for (;;) {
    char buf[PATH_MAX];
    // realpath fails while a part is missing, so the last part moves from head to tail and the
    // rest is tried again. If /a/link leads to /b and sub/x does not exist yet, /a/link/sub/x
    // becomes /b/sub/x after two steps.
    if (::realpath(head.c_str(), buf)) {
      std::string r = buf;
      return tail.empty() ? r : base::fs::JoinPath(r, tail);
    }
    // Nothing is left to strip, so the loop must end here with the cleaned text.
    if (head == "/" || head.empty() || head == ".") return clean;
    std::string base = base::fs::BaseName(head);
    tail = tail.empty() ? base : base + "/" + tail;
    head = base::fs::DirName(head);
  }
}

// Nothing but flights_ changes after construction, so concurrent handle calls read the other
// members without a lock.
class bindSync : public std::enable_shared_from_this<bindSync> {
 public:
  bindSync(std::shared_ptr<SyncClient> client, std::vector<std::string> allowList, std::string remoteID,
           logs::Slog logger)
      : client(std::move(client)), allowList(std::move(allowList)), remoteID(std::move(remoteID)),
        logger(std::move(logger)) {
    // The parameter of the same name has been moved from by now, so the loop has to go through the
    // member.
    for (const auto& e : this->allowList) {
      std::string c = base::url::CleanPath(e);
      allowed_.push_back(c);
      // An entry may itself be reached through a link. With an entry /home/me that leads to
      // /data/me, both forms are kept, because sources are compared again after their links are
      // resolved. This happens once, at construction.
      std::string r = ResolveReal(c);
      if (r != c) allowed_.push_back(r);
    }
  }

  base::Result<ResponsePtr> handle(const RequestPtr& req, const RoundTripperPtr& next);

 private:
  // Compares the text of the path only; isRealPathAllowListed does the same for the place its
  // links lead to. An empty list matches nothing, so every source that needs syncing is then
  // refused.
  bool isAllowListed(const std::string& path) const {
    std::string clean = base::url::CleanPath(path);
    for (const auto& e : allowList)
      if (Under(clean, base::url::CleanPath(e))) return true;
    return false;
  }
  bool isRealPathAllowListed(const std::string& real) const {
    for (const auto& e : allowed_)
      if (Under(real, e)) return true;
    return false;
  }
  // The label lets sources outside the allow list through untouched, as paths of the worker. A
  // source inside the list is still synced with the label set, unless isVMMountablePath accepts
  // it.
  bool isVMMountable(const std::string& path, bool allowFS) const {
    if (allowFS && !isAllowListed(path)) return true;
    return isVMMountablePath(path);
  }
  bool shouldSyncFiles(const Mount& m, bool allowFS) const { return m.Type == "bind" && !isVMMountable(m.Source, allowFS); }

  // An empty real path means the text itself was refused. Otherwise the message also names where
  // the links lead, unless that equals the cleaned source and would tell the user nothing new.
  base::Error forbidden(const std::string& path, const std::string& real) const {
    logger.Warn("Bind mount path is forbidden", "path", path, "real_path", real, "allow_list",
                JoinText(allowList, ","));
    std::string list = "[" + JoinText(allowList, " ") + "]";
    if (real.empty() || real == base::url::CleanPath(path))
      return base::Errorf(
          "mount source {} is forbidden by the allow list {} - update the bind mounts configuration and restart the "
          "agent to enable",
          base::Quote(path), list);
    return base::Errorf(
        "mount source {} resolves to {}, which is forbidden by the allow list {} - update the bind mounts "
        "configuration and restart the agent to enable",
        base::Quote(path), base::Quote(real), list);
  }

  // Both allow-list checks come before the stat and the mkdir, so a refused source leaves no
  // folder behind. Binds ask for a missing folder to be created; entries of Mounts do not and get
  // an error instead.
  base::Result<Source> validateMountSource(const std::string& path, bool createIfMissing) const {
    if (!isAllowListed(path)) return forbidden(path, "");
    std::string real = ResolveReal(path);
    if (!isRealPathAllowListed(real)) return forbidden(path, real);
    Source out;
    auto st = base::fs::Stat(path);
    if (!st) {
      // Only a missing path may lead to creation; a failure such as denied access ends the
      // request.
      if (!base::fs::IsNotExist(st.error())) {
        logger.Warn("Failed to stat mount source path", "path", path, "err", st.error());
        return base::Wrap(st.error(), fmt::format("error while inspecting bind mount source path {}", base::Quote(path)));
      }
      if (!createIfMissing) return base::Errorf("bind mount source path does not exist: {}", path);
      // Creates the resolved path that has just passed the check, not the text with its links.
      if (auto e = base::fs::MkdirAll(real, 0755)) {
        logger.Warn("Failed to create source directory for bind mount", "path", path, "err", e);
        return base::Wrap(e, fmt::format("error while creating bind mount source path {}", base::Quote(path)));
      }
      // A link swapped in meanwhile must not lead the sync elsewhere.
      real = ResolveReal(path);
      if (!isRealPathAllowListed(real)) return forbidden(path, real);
      out.real = real;
      return out;
    }
    out.real = real;
    // A single file is still accepted and synced; the warning travels back to the caller in the
    // create answer.
    if (!S_ISDIR(st->st_mode)) {
      logger.Warn("Changes will not propagate for non-directory bind mounts", "path", path);
      out.warnings.push_back(fmt::format(
          "Bind mounting of local files is only partially supported when the local path is not a directory. Local "
          "changes to {} will not propagate into the container.",
          base::Quote(path)));
    }
    return out;
  }

  // Finds a session whose local root is the folder or a parent of it; the first in list order
  // wins. With a session from /home/me/app to /r/x, the folder /home/me/app/src gives the worker
  // path /r/x/src.
  std::optional<Synced> canReuseSync(const std::string& local, const std::vector<filesync::SessionState>& sessions) const {
    std::string target = base::url::CleanPath(local);
    for (const auto& s : sessions) {
      std::string root = base::url::CleanPath(s.alpha.path);
      if (!Under(target, root)) continue;
      // Skips the root and the slash after it. The root / is its own slash, so only one character
      // goes and /etc gives etc.
      std::string rel = target == root ? "" : target.substr(root == "/" ? 1 : root.size() + 1);
      std::string remote = base::url::CleanPath(rel.empty() ? s.beta.path : base::fs::JoinPath(s.beta.path, rel));
      return Synced{s.identifier, remote};
    }
    return std::nullopt;
  }

  // The remote id goes into both the target address and the labels of the session, tying it to
  // this worker.
  base::Result<std::string> createSync(const base::Context& ctx, const std::string& local, const std::string& remote) {
    logger.Info("Creating file synchronization session...", "local_path", local, "remote_id", remoteID, "remote_path",
                remote);
    auto id = client->CreateSync(ctx, local, filesync::RemoteURL(remoteID, remote), filesync::SyncLabels(remoteID));
    if (!id) {
      logger.Error("Failed to create file synchronization session", "err", id.error());
      return base::Wrap(id.error(), fmt::format("create file sync from local path {} to remote path {}", local, remote));
    }
    logger.Info("Created file synchronization session", "id", *id, "local_path", local, "remote_id", remoteID,
                "remote_path", remote);
    return id;
  }

  // Tries the list read at the start of the request first, which costs no further call. That list
  // is not updated by creates, so a second bind of a new folder in the same request misses here
  // and is found by the fresh list below.
  base::Result<Synced> syncForMount(const base::Context& ctx, const std::string& local,
                                    const std::vector<filesync::SessionState>& sessions) {
    if (auto found = canReuseSync(local, sessions)) {
      logger.Debug("Reusing existing synchronization session", "sync_id", found->id, "local_path", local,
                   "remote_path", found->remote);
      return *found;
    }
    // Creates for one folder run one at a time and look again first, so
    // that concurrent creates (or two binds of one create) share a session.
    return flights_.Do(base::url::CleanPath(local), [&]() -> base::Result<Synced> {
      // A failed list is not fatal here: the code goes on to create a session.
      auto fresh = client->ListSyncs(ctx, filesync::ForRemote(remoteID));
      if (fresh) {
        if (auto found = canReuseSync(local, *fresh)) {
          logger.Debug("Reusing existing synchronization session", "sync_id", found->id, "local_path", local,
                       "remote_path", found->remote);
          return *found;
        }
      }
      std::string remote = filesync::RandomRemotePath();
      auto id = createSync(ctx, local, remote);
      if (!id) return id.error();
      return Synced{*id, remote};
    });
  }

  // Builds the bind text again with the worker folder in place of the source. A read-only bind to
  // /app with the worker folder /r/x gives /r/x:/app:ro; a consistency of default is left out.
  static std::string modifyBindSource(const std::string& remote, const Mount& m) {
    std::vector<std::string> opts;
    if (m.ReadOnly) opts.push_back("ro");
    if (!m.Consistency.empty() && m.Consistency != "default") opts.push_back(m.Consistency);
    if (m.BindOptions) opts.push_back(m.BindOptions->Propagation);
    std::string out = remote + ":" + m.Target;
    if (!opts.empty()) out += ":" + JoinText(opts, ",");
    return out;
  }

  std::shared_ptr<SyncClient> client;
  // Kept as configured, because the log and the refusal messages show it to the user.
  std::vector<std::string> allowList;
  std::string remoteID;
  logs::Slog logger;
  // Cleaned allow-list entries and, where they differ, their real paths.
  std::vector<std::string> allowed_;
  // Keyed by the cleaned local path and shared by all requests that pass through this object.
  base::SingleFlight<Synced> flights_;
};

ResponsePtr PlainAnswer(const RequestPtr& req, int status, std::string text) {
  auto resp = std::make_shared<base::http::Response>();
  resp->request = req;
  resp->status = status;
  // The size has to be taken before the text is moved into the body.
  resp->content_length = static_cast<int64_t>(text.size());
  resp->body = base::http::StringBody(std::move(text));
  return resp;
}

// The raw array of member key of obj, when it is an array.
std::optional<ArrayEdit> ArrayMember(const ObjectEdit& obj, std::string_view key) {
  // A missing member, null or any other kind of value gives nullopt, which the caller treats as
  // having no entries.
  auto raw = obj.Get(key);
  if (!raw || raw->empty() || raw->front() != '[') return std::nullopt;
  auto arr = ArrayEdit::Parse(*raw);
  if (!arr) return std::nullopt;
  return std::move(*arr);
}

// Works in phases: decode, sync each source, flush, forward, then add warnings. Bodies it cannot
// take apart go on as they came, leaving the answer to the engine. Edits stay in local editors
// until the flush has succeeded, so an early return never forwards a half-changed request.
base::Result<ResponsePtr> bindSync::handle(const RequestPtr& req, const RoundTripperPtr& next) {
  auto body = ReadBodyAndRestore(*req);
  if (!body) return PlainAnswer(req, 500, "Failed to read the body");
  engine::api::types::container::CreateRequest create;
  if (auto err = base::json::Unmarshal(**body, &create)) {
    logger.Warn("Failed to unmarshal request body", "err", err);
    return next->RoundTrip(req);
  }
  // The binds and mounts are changed in the body as sent: every other
  // member, known to the records or not, reaches the engine byte for byte.
  auto top = ObjectEdit::Parse(**body);
  if (!top) return next->RoundTrip(req);
  auto hc_raw = top->Get("HostConfig");
  if (!hc_raw || hc_raw->empty() || hc_raw->front() != '{') return next->RoundTrip(req);
  auto hc = ObjectEdit::Parse(*hc_raw);
  if (!hc) return next->RoundTrip(req);
  auto binds = ArrayMember(*hc, "Binds");
  auto mountList = ArrayMember(*hc, "Mounts");
  bool hasBinds = binds && binds->size() > 0;
  bool hasMounts = mountList && mountList->size() > 0;
  if (!hasBinds && !hasMounts) return next->RoundTrip(req);

  std::vector<filesync::SessionState> sessions;
  // Going on without the list is possible because syncForMount lists again before it creates
  // anything.
  if (auto l = client->ListSyncs(req->ctx, filesync::ForRemote(remoteID))) sessions = std::move(*l);
  else logger.Warn("Failed to list synchronization sessions", "err", l.error());

  bool allowFS = false;
  if (create.Config && create.Config->Labels) {
    auto it = create.Config->Labels->find(kAllowFileSystemAccessLabel);
    // Only the exact text true counts; a value such as 1 or True leaves the allow list in force.
    allowFS = it != create.Config->Labels->end() && it->second == "true";
  }

  std::vector<std::string> warnings, ids, sources;
  // Two mounts in one session add its id twice, while each source is named once, as the client
  // wrote it, for the flush error.
  auto record = [&](const Synced& s, const std::string& source) {
    ids.push_back(s.id);
    if (std::find(sources.begin(), sources.end(), source) == sources.end()) sources.push_back(source);
  };
  bool bindsChanged = false, mountsChanged = false;
  for (size_t i = 0; hasBinds && i < binds->size(); ++i) {
    std::string bind;
    // An entry that is not a string stays as it is and is left to the engine.
    if (base::json::Unmarshal(binds->Get(i), &bind)) continue;
    auto m = mounts::ParseBind(bind);
    if (!m) {
      logger.Warn("Failed to parse mount", "bind", bind, "err", m.error());
      continue;
    }
    if (!shouldSyncFiles(*m, allowFS)) continue;
    auto src = validateMountSource(m->Source, true);
    // A refused source is the client's mistake and is answered here with 400; a failed sync is
    // returned as an error instead.
    if (!src) return VelkorErrorResponse(req, 400, "Invalid bind mount config: " + src.error().Message());
    warnings.insert(warnings.end(), src->warnings.begin(), src->warnings.end());
    auto synced = syncForMount(req->ctx, src->real, sessions);
    if (!synced) return base::Wrap(synced.error(), fmt::format("create file sync for container bind {}", base::Quote(bind)));
    binds->Set(i, QuoteJSON(modifyBindSource(synced->remote, *m)));
    bindsChanged = true;
    record(*synced, m->Source);
  }
  for (size_t i = 0; hasMounts && i < mountList->size(); ++i) {
    Mount m;
    if (base::json::Unmarshal(mountList->Get(i), &m)) continue;
    if (!shouldSyncFiles(m, allowFS)) continue;
    auto src = validateMountSource(m.Source, false);
    if (!src) return VelkorErrorResponse(req, 400, "Invalid mount config for type 'bind': " + src.error().Message());
    warnings.insert(warnings.end(), src->warnings.begin(), src->warnings.end());
    auto synced = syncForMount(req->ctx, src->real, sessions);
    if (!synced) return base::Wrap(synced.error(), "create file sync for container mount");
    record(*synced, m.Source);
    auto entry = ObjectEdit::Parse(mountList->Get(i));
    if (!entry) return base::Wrap(entry.error(), "create file sync for container mount");
    // Unlike a bind, which is rebuilt as text, only this member changes, so the target, the
    // options and unknown members of the entry stay.
    entry->SetString("Source", synced->remote);
    mountList->Set(i, entry->Text());
    mountsChanged = true;
  }

  if (!ids.empty()) {
    logger.Debug("Flushing syncs...", "sync_ids", JoinText(ids, ","));
    // Reused sessions are flushed too, since files may have changed locally after their last sync.
    if (auto e = client->FlushSyncs(req->ctx, filesync::ByIDs(ids))) {
      logger.Warn("Failed to flush file synchronization sessions for container", "err", e, "sync_ids",
                  JoinText(ids, ","));
      // The container would start on an empty or stale folder.
      std::vector<std::string> quoted;
      for (const auto& s : sources) quoted.push_back(base::Quote(s));
      return base::Wrap(e, fmt::format("file sync of bind mount source {} did not complete", JoinText(quoted, ", ")));
    }
  }

  // Edits are written from the inside out: the arrays into HostConfig, then HostConfig into the
  // body. An array without changes is not set again, and with no change at all the body is not
  // touched.
  if (bindsChanged || mountsChanged) {
    if (bindsChanged) hc->Set("Binds", binds->Text());
    if (mountsChanged) hc->Set("Mounts", mountList->Text());
    top->Set("HostConfig", hc->Text());
    SetBody(*req, top->Text());
  }

  auto resp = next->RoundTrip(req);
  if (!resp || (*resp)->status != 201 || warnings.empty()) return resp;
  // The warnings join the engine's; the rest of its answer stays as it came.
  auto answer = base::ReadAll(*(*resp)->body);
  (*resp)->body->Close().Ignore();
  if (!answer) return base::Wrap(answer.error(), "read container create response");
  (*resp)->body = base::http::StringBody(*answer);
  engine::api::types::container::CreateResponse created;
  if (auto e = base::json::Unmarshal(*answer, &created)) return base::Wrap(e, "unmarshal container create response");
  auto obj = ObjectEdit::Parse(*answer);
  if (!obj) return base::Wrap(obj.error(), "unmarshal container create response");
  // A null or missing list counts as empty; the engine's own warnings keep their place ahead of
  // the added ones.
  std::vector<std::string> all = created.Warnings.value_or(std::vector<std::string>{});
  all.insert(all.end(), warnings.begin(), warnings.end());
  auto encoded = base::json::Marshal(all);
  if (!encoded) return base::Wrap(encoded.error(), "failed to encode json");
  obj->Set("Warnings", std::move(*encoded));
  return SetResponseBody(*resp, obj->Text());
}

}  // namespace

// The handler holds a shared pointer, so the object and its single-flight table live as long as
// the middleware does. Only creates are routed to it.
Middleware MutagenMiddleware(std::shared_ptr<SyncClient> client, std::vector<std::string> allowList,
                             std::string remoteID, logs::Slog logger) {
  auto m = std::make_shared<bindSync>(std::move(client), std::move(allowList), std::move(remoteID),
                                      logger.With("component", "bind-mount-sync"));
  return NewAPIMiddleware(Route("POST", "/containers/create"),
                          [m](const RequestPtr& req, const RoundTripperPtr& next) { return m->handle(req, next); });
}

}  // namespace agent::velkor
