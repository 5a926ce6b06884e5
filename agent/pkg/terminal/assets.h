// The terminal page's files, built into the program: xterm.js and its fit
// add-on from the pinned npm packages of this folder, and our page and
// script. Read-only data: any task may use it.
#pragma once

#include <string_view>

namespace agent::terminal {

struct Asset {
  std::string_view content_type;
  std::string_view body;
};

// The file under the page's folder ("xterm.js", "terminal.js", ...), or
// null for an unknown name.
const Asset* FindAsset(std::string_view name);

// The page, with "{{KEY}}" where the page's one-time key goes.
std::string_view PageTemplate();

}  // namespace agent::terminal
