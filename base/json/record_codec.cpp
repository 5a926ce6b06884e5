#include <algorithm>

#include "base/json/codec.h"
#include "base/strings.h"

namespace base::json::detail {

namespace {

const FieldInfo* FindField(const RecordInfo& info, std::string_view key) {
  for (const auto& f : info.fields)
    if (f.key == key) return &f;
  for (const auto& f : info.fields)
    if (base::EqualFold(f.key, key)) return &f;
  return nullptr;
}

}  // namespace

void RecordBuilder::Add(std::initializer_list<FieldSpec> specs) {
  for (const auto& spec : specs) {
    if (spec.group) {
      // An inline group: its fields, one level deeper, behind one more step.
      for (const auto& g : spec.group().fields) {
        FieldInfo f = g;
        f.path.insert(f.path.begin(), spec.step);
        ++f.depth;
        r->fields.push_back(std::move(f));
      }
      continue;
    }
    FieldInfo f;
    f.key = spec.key;
    AppendQuoted(&f.quoted, f.key, true);
    AppendQuoted(&f.quoted_plain, f.key, false);
    f.opt = spec.opt;
    f.path.push_back(spec.step);
    f.encode = spec.encode;
    f.decode = spec.decode;
    f.empty = spec.empty;
    r->fields.push_back(std::move(f));
  }
}

void FinishRecord(RecordInfo* r, const char* name) {
  // Errors name the record as Go does: without its package (namespace).
  std::string_view n = name;
  if (auto colon = n.rfind("::"); colon != std::string_view::npos) n.remove_prefix(colon + 2);
  while (!n.empty() && n.front() == ' ') n.remove_prefix(1);
  r->name = std::string(n);

  // Go's rule for a key given by several fields: the shallowest one wins; two
  // at the same depth cancel each other out.
  std::vector<FieldInfo> kept;
  for (size_t i = 0; i < r->fields.size(); ++i) {
    const auto& f = r->fields[i];
    int min_depth = f.depth, at_min = 0;
    for (const auto& g : r->fields)
      if (g.key == f.key) min_depth = std::min(min_depth, g.depth);
    for (const auto& g : r->fields)
      if (g.key == f.key && g.depth == min_depth) ++at_min;
    if (f.depth == min_depth && at_min == 1) kept.push_back(f);
  }
  r->fields = std::move(kept);
}

void EncodeRecord(Output& out, const RecordInfo& info, const void* obj) {
  out.BeginObject();
  for (const auto& f : info.fields) {
    const void* p = obj;
    for (const auto& s : f.path) {
      p = s.get(p);
      if (!p) break;
    }
    if (!p) continue;  // inside an empty inline holder
    if (f.opt.has(OmitEmpty) && f.empty(p)) continue;
    out.QuotedKey(out.escape_html() ? f.quoted : f.quoted_plain);
    f.encode(out, p, f.opt);
  }
  out.EndObject();
}

Error DecodeRecord(Input& in, const RecordInfo& info, void* obj) {
  if (!in.BeginObject(info.name)) return Error();
  std::string key;
  while (in.NextKey(&key)) {
    const FieldInfo* f = FindField(info, key);
    if (!f) {
      in.Skip();
      continue;
    }
    void* p = obj;
    for (const auto& s : f->path) p = s.mut(p);
    FieldScope scope(in, info.name, f->key);
    if (auto err = f->decode(in, p)) return err;
  }
  return Error();
}

}  // namespace base::json::detail
