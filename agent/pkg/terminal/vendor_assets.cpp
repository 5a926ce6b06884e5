// The npm packages' files, put into the object file as they are. The paths
// come from the build (this folder's node_modules, installed by
// scripts/install-deps.sh).
#include <cstddef>

#if !defined(QV_XTERM_JS) || !defined(QV_XTERM_CSS) || !defined(QV_XTERM_FIT_JS)
#error "the terminal page's npm packages are missing: run scripts/install-deps.sh (npm ci in agent/pkg/terminal)"
#endif

#define QV_INCBIN(name, file)                                        \
  __asm__(".section .rodata\n"                                       \
          ".global " #name "_start\n"                                \
          ".balign 16\n" #name "_start:\n"                           \
          ".incbin \"" file "\"\n"                                   \
          ".global " #name "_end\n" #name "_end:\n"                  \
          ".byte 0\n"                                                \
          ".previous\n");                                            \
  extern "C" const char name##_start[];                              \
  extern "C" const char name##_end[];

QV_INCBIN(qv_xterm_js, QV_XTERM_JS)
QV_INCBIN(qv_xterm_css, QV_XTERM_CSS)
QV_INCBIN(qv_xterm_fit_js, QV_XTERM_FIT_JS)

namespace agent::terminal::vendor {

// A const at namespace scope is local to its source file unless declared extern, and other files
// could not link to it.
extern const char* const kXtermJS = qv_xterm_js_start;
// The zero byte after the data is not counted: a 100-byte file gives 100.
extern const size_t kXtermJSSize = static_cast<size_t>(qv_xterm_js_end - qv_xterm_js_start);
extern const char* const kXtermCSS = qv_xterm_css_start;
extern const size_t kXtermCSSSize = static_cast<size_t>(qv_xterm_css_end - qv_xterm_css_start);
extern const char* const kFitJS = qv_xterm_fit_js_start;
extern const size_t kFitJSSize = static_cast<size_t>(qv_xterm_fit_js_end - qv_xterm_fit_js_start);

}  // namespace agent::terminal::vendor
