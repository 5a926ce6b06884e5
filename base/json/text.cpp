/*
 * Checks JSON text and rewrites its spacing without building a tree. Compact and Indent validate
 * first, then split off the surrounding space and walk the value byte by byte, copying each string
 * whole so that spaces, commas and braces inside it are left alone. The walks do no checking of
 * their own and rely on that validation.
 */
#include "base/json/text.h"

#include "base/json/scanner.h"

namespace base::json {

namespace {

// Splits a valid text into its value and the space after it.
void Split(std::string_view src, std::string_view* value, std::string_view* trailing) {
  size_t start = 0;
  while (start < src.size() && IsJSONSpace(src[start])) ++start;
  Scanner s;
  auto p = s.Scan(src);
  *value = src.substr(start, p.used - start);
  *trailing = src.substr(p.used);
}

// The end of the string that starts at value[i] (its closing quote).
size_t StringEnd(std::string_view value, size_t i) {
  // A backslash also skips the byte after it, so an escaped quote does not end the string: for
  // "a\"b" at i = 0, j goes 1, 2, 4, 5 and 5 is returned.
  size_t j = i + 1;
  while (j < value.size() && value[j] != '"') j += value[j] == '\\' ? 2 : 1;
  return j;
}

}  // namespace

bool Valid(std::string_view src) { return !Validate(src); }

void AppendCompact(std::string* dst, std::string_view value) {
  dst->reserve(dst->size() + value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == '"') {
      size_t j = StringEnd(value, i);
      dst->append(value.substr(i, j + 1 - i));
      i = j;
    } else if (!IsJSONSpace(c)) {
      *dst += c;
    }
  }
}

Result<std::string> Compact(std::string_view src) {
  if (auto err = Validate(src)) return err;
  std::string_view value, trailing;
  Split(src, &value, &trailing);
  std::string out;
  AppendCompact(&out, value);
  return out;
}

Result<std::string> Indent(std::string_view src, std::string_view prefix, std::string_view indent) {
  if (auto err = Validate(src)) return err;
  std::string_view value, trailing;
  Split(src, &value, &trailing);
  std::string out;
  out.reserve(value.size() * 2);
  // Set by an opening bracket until the next byte that is not space shows whether anything is
  // inside. For [1], the 1 raises depth to 1 and breaks the line; for [], the flag is still set at
  // ] and no line is broken.
  bool need_indent = false;
  int depth = 0;
  auto newline = [&] {
    out += '\n';
    out += prefix;
    for (int i = 0; i < depth; ++i) out += indent;
  };
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (IsJSONSpace(c)) continue;
    if (need_indent && c != '}' && c != ']') {
      need_indent = false;
      ++depth;
      newline();
    }
    switch (c) {
      case '"': {
        size_t j = StringEnd(value, i);
        out.append(value.substr(i, j + 1 - i));
        i = j;
        break;
      }
      case '{':
      case '[':
        need_indent = true;
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        if (need_indent) {
          need_indent = false;  // empty: stays {} or []
        } else {
          --depth;
          newline();
        }
        out += c;
        break;
      default:
        out += c;
    }
  }
  out += trailing;
  return out;
}

}  // namespace base::json
