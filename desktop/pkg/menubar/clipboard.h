// The desktop's clipboard, for menu items that copy a text ("Copy to
// clipboard"). It belongs to the tray's loop: without a display there is no
// clipboard.
//
//   if (auto err = menubar::CopyToClipboard(ctx, text)) log.Warn("Cannot copy", "err", err);
//
// Any task may call it; the copy itself happens on the loop's thread.
#pragma once

#include <string>

#include "base/context.h"
#include "base/errors.h"

namespace desktop::menubar {

// Puts text on the clipboard as plain text and returns once it is there.
// Fails when no loop with a tray runs, or when ctx ends first.
[[nodiscard]] base::Error CopyToClipboard(const base::Context& ctx, const std::string& text);

}  // namespace desktop::menubar
