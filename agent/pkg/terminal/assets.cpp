/*
 * Holds the files of the terminal page in memory and looks them up by name. The page loads the
 * vendored terminal and its fit add-on, then our script, which reads the key from the page's meta
 * tag and opens the websocket with it. On that socket the first byte gives the meaning: "0" is
 * terminal data in both directions, "1" is the title towards the page and the window size as JSON
 * towards the server.
 */
#include "agent/pkg/terminal/assets.h"

#include <cstddef>

namespace agent::terminal {

namespace vendor {
// The explicit extern is needed because a const at namespace scope is otherwise private to its
// source file, and these are defined elsewhere.
extern const char* const kXtermJS;
extern const size_t kXtermJSSize;
extern const char* const kXtermCSS;
extern const size_t kXtermCSSSize;
extern const char* const kFitJS;
extern const size_t kFitJSSize;
}  // namespace vendor

namespace {

// The links are relative, so the page must be served under a path that ends in a slash. Our script
// comes last in the body because it needs the libraries and the "terminal" element when it runs.
constexpr std::string_view kPage = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="qxd-key" content="{{KEY}}">
<title>Quorvane Desktop Terminal</title>
<link rel="stylesheet" href="xterm.css">
<link rel="stylesheet" href="terminal.css">
<script src="xterm.js"></script>
<script src="addon-fit.js"></script>
</head>
<body>
<div id="terminal"></div>
<script src="terminal.js"></script>
</body>
</html>
)";

// The element fills the whole window, which gives the fit add-on the area from which it works out
// columns and rows.
constexpr std::string_view kStyle = R"(html, body { margin: 0; height: 100%; background: #000; }
#terminal { position: absolute; inset: 0; padding: 4px; }
)";

// The page's side of the websocket; see server.h for the messages.
constexpr std::string_view kScript = R"((function () {
  'use strict';
  const key = document.querySelector('meta[name="qxd-key"]').content;
  const term = new Terminal({ cursorBlink: true, scrollback: 10000 });
  const fit = new FitAddon.FitAddon();
  term.loadAddon(fit);
  term.open(document.getElementById('terminal'));
  fit.fit();
  window.qxdTerminal = term;
  const ws = new WebSocket('ws://' + location.host + location.pathname + 'ws/' + key + location.search);
  ws.binaryType = 'arraybuffer';
  const decoder = new TextDecoder();
  const sendSize = () => {
    if (ws.readyState === WebSocket.OPEN) ws.send('1' + JSON.stringify({ columns: term.cols, rows: term.rows }));
  };
  ws.onopen = () => { sendSize(); term.focus(); window.qxdOpen = true; };
  ws.onmessage = (ev) => {
    const b = new Uint8Array(ev.data);
    if (b.length === 0) return;
    if (b[0] === 0x30) term.write(b.subarray(1));
    else if (b[0] === 0x31) document.title = decoder.decode(b.subarray(1));
  };
  ws.onclose = () => { window.qxdClosed = true; term.write('\r\n[connection closed]\r\n'); };
  term.onData((d) => { if (ws.readyState === WebSocket.OPEN) ws.send('0' + d); });
  term.onResize(sendSize);
  window.addEventListener('resize', () => fit.fit());
})();
)";

}  // namespace

// Names are compared whole, so a path such as "a/xterm.js" gives null. The static objects are made
// on the first call, which C++ makes safe across threads, and the pointers stay valid until the
// program ends.
const Asset* FindAsset(std::string_view name) {
  static const Asset xterm_js{"text/javascript; charset=utf-8", {vendor::kXtermJS, vendor::kXtermJSSize}};
  static const Asset xterm_css{"text/css; charset=utf-8", {vendor::kXtermCSS, vendor::kXtermCSSSize}};
  static const Asset fit_js{"text/javascript; charset=utf-8", {vendor::kFitJS, vendor::kFitJSSize}};
  static const Asset script{"text/javascript; charset=utf-8", kScript};
  static const Asset style{"text/css; charset=utf-8", kStyle};
  if (name == "xterm.js") return &xterm_js;
  if (name == "xterm.css") return &xterm_css;
  if (name == "addon-fit.js") return &fit_js;
  if (name == "terminal.js") return &script;
  if (name == "terminal.css") return &style;
  return nullptr;
}

std::string_view PageTemplate() { return kPage; }

}  // namespace agent::terminal
