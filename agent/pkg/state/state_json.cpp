// The JSON form of the state file. The records hold base::Time, which the
// codec does not know, so the file is read and written through mirror
// records whose times carry their own text form.
#include <time.h>

#include "agent/pkg/state/state.h"
#include "base/json/codec.h"
#include "base/timefmt.h"

namespace agent::state {
namespace {

// The zero Time stands for the zero instant of the peers' time type.
constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

// The offset is the one in force at t itself, so a summer and a winter time can differ. tm_gmtoff
// is in seconds: 19800 becomes 330 minutes, which is +05:30. When the conversion fails, the offset
// is zero.
std::chrono::minutes LocalOffset(base::Time t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm local {};
  if (!localtime_r(&secs, &local)) return std::chrono::minutes(0);
  return std::chrono::minutes(local.tm_gmtoff / 60);
}

// A type of its own, so that the codec picks the two functions below for times.
struct FileTime {
  base::Time t{};
};

void JsonEncode(base::json::Output& out, const FileTime& v) {
  // Tested before formatting, because the zero Time marks a missing time and would otherwise be
  // written as a real instant.
  if (v.t == base::Time{}) {
    out.String(kZeroTimeText);
    return;
  }
  out.String(base::FormatRFC3339Nano(v.t, LocalOffset(v.t)));
}

// Reverses JsonEncode: the marker text gives the zero Time back, and text that is not RFC 3339,
// such as "yesterday", fails with the parser's error and leaves *v as it was.
base::Error JsonDecode(base::json::Input& in, FileTime* v) {
  std::string text;
  if (!in.ReadString(&text, "time.Time")) return base::Error();
  if (text == kZeroTimeText) {
    v->t = base::Time{};
    return base::Error();
  }
  auto t = base::ParseRFC3339(text);
  if (!t) return t.error();
  v->t = *t;
  return base::Error();
}

struct FileLease {
  std::string ID;
  UsedDatacenter Datacenter;
  FileTime LastActivity;
  base::json::RawMessage Versions;
};

struct FileState {
  std::vector<std::optional<FileLease>> Leases;
  std::string Endpoint;
  std::string CloudToken;
  state::Runtime Runtime;
  state::Organization Organization;
  std::optional<FileTime> LastLogin;
  bool AutostartEnabled = false;
  std::string AccountContext;
  token::WithProfile Profile;
};

QV_JSON_RECORD(FileLease, QV_FIELD(ID, "id"), QV_FIELD(Datacenter, "datacenter"),
               QV_FIELD(LastActivity, "last_activity"), QV_FIELD(Versions, "versions", OmitEmpty));
// The order here is the order in the file. Fields marked OmitEmpty leave no key when empty, while
// runtime, organization and profile are written even when blank.
QV_JSON_RECORD(FileState, QV_FIELD(Leases, "leases", OmitEmpty), QV_FIELD(Endpoint, "endpoint", OmitEmpty),
               QV_FIELD(CloudToken, "token", OmitEmpty), QV_FIELD(Runtime, "runtime"),
               QV_FIELD(Organization, "organization"), QV_FIELD(LastLogin, "last_login", OmitEmpty),
               QV_FIELD(AutostartEnabled, "autostart"), QV_FIELD(AccountContext, "account_context"),
               QV_FIELD(Profile, "profile"));

// A new member of State has to be copied here and in FromFile, or it is lost on the way to the
// file or back.
FileState ToFile(const State& s) {
  FileState f;
  f.Leases.reserve(s.Leases.size());
  for (const auto& l : s.Leases) {
    if (!l) {
      // An absent slot keeps its place as null, since the position in the list is the slot number.
      f.Leases.emplace_back();
      continue;
    }
    f.Leases.push_back(FileLease{l->ID, l->Datacenter, FileTime{l->LastActivity}, l->Versions});
  }
  f.Endpoint = s.Endpoint;
  f.CloudToken = s.CloudToken;
  f.Runtime = s.Runtime;
  f.Organization = s.Organization;
  if (s.LastLogin) f.LastLogin = FileTime{*s.LastLogin};
  f.AutostartEnabled = s.AutostartEnabled;
  f.AccountContext = s.AccountContext;
  f.Profile = s.Profile;
  return f;
}

void FromFile(FileState f, State* s) {
  s->Leases.clear();
  s->Leases.reserve(f.Leases.size());
  for (auto& l : f.Leases) {
    if (!l) {
      s->Leases.emplace_back();
      continue;
    }
    s->Leases.push_back(
        state::Lease{std::move(l->ID), std::move(l->Datacenter), l->LastActivity.t, std::move(l->Versions)});
  }
  s->Endpoint = std::move(f.Endpoint);
  s->CloudToken = std::move(f.CloudToken);
  s->Runtime = std::move(f.Runtime);
  s->Organization = std::move(f.Organization);
  // Cleared first, so that a login time *s held before does not survive when f has none.
  s->LastLogin.reset();
  if (f.LastLogin) s->LastLogin = f.LastLogin->t;
  s->AutostartEnabled = f.AutostartEnabled;
  s->AccountContext = std::move(f.AccountContext);
  s->Profile = std::move(f.Profile);
}

}  // namespace

base::Result<std::string> EncodeState(const State& s) {
  auto text = base::json::MarshalIndent(ToFile(s), "", "  ");
  if (!text) return text.error();
  return *text + "\n";
}

base::Error DecodeState(std::string_view data, State* s) {
  // The mirror starts from *s and is copied back even when Unmarshal fails. A caller that must not
  // keep half-read values passes a separate State, as Store::load does.
  FileState f = ToFile(*s);
  base::Error err = base::json::Unmarshal(data, &f);
  FromFile(std::move(f), s);
  return err;
}

}  // namespace agent::state
