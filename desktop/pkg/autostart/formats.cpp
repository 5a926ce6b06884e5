// The two file formats of the login item.
#include <string>

#include "desktop/pkg/autostart/autostart.h"

namespace desktop::autostart {

namespace {

std::string XMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// One argument of Exec: always quoted, so blanks and reserved characters
// stay part of it; inside the quotes '"', '`', '$' and '\' take a backslash.
std::string QuoteArgument(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';  // a literal percent, not a field code
    out += c;
  }
  return out + "\"";
}

// A string value of a desktop file: backslash and control characters take
// the format's escapes (applied after the Exec quoting, as readers undo
// them first).
std::string ValueEscape(std::string_view v) {
  std::string out;
  for (char c : v) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string PropertyList(std::string_view name, const std::vector<std::string>& command) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "  <key>Label</key>\n"
      "  <string>" + XMLEscape(name) + "</string>\n"
      "  <key>ProgramArguments</key>\n"
      "  <array>\n";
  for (const auto& arg : command) out += "    <string>" + XMLEscape(arg) + "</string>\n";
  out +=
      "  </array>\n"
      "  <key>RunAtLoad</key>\n"
      "  <true/>\n"
      "  <key>AbandonProcessGroup</key>\n"
      "  <true/>\n"
      "</dict>\n"
      "</plist>\n";
  return out;
}

std::string DesktopEntry(std::string_view display_name, const std::vector<std::string>& command) {
  std::string exec;
  for (const auto& arg : command) {
    if (!exec.empty()) exec += ' ';
    exec += QuoteArgument(arg);
  }
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" + ValueEscape(display_name) + "\n"
         "Exec=" + ValueEscape(exec) + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

}  // namespace desktop::autostart
