/*
 * Hands the text, copied into a closure, to the tray's loop, waits until the GTK calls have run
 * there, and prefixes a failure with what was attempted.
 */
#include "desktop/pkg/menubar/clipboard.h"

#include <gtk/gtk.h>

#include "desktop/pkg/menubar/gtk_tray.h"

namespace desktop::menubar {

base::Error CopyToClipboard(const base::Context& ctx, const std::string& text) {
  return base::Wrap(gtk::RunOnLoop(ctx,
                                   [text] {
                                     GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
                                     gtk_clipboard_set_text(cb, text.c_str(), static_cast<gint>(text.size()));
                                   }),
                    "copy to the clipboard");
}

}  // namespace desktop::menubar
