/*
 * Reads and clicks the dbusmenu of one process over a bus connection of its own. Name finds the
 * process's unique bus name by asking the bus for the pid behind one connection after another, and
 * keeps it once found. Find, Text and Id each fetch a new layout from that name and let Walk visit
 * the items, so they see the menu as it is at that moment. Click turns a label into an id and
 * sends a clicked event for it. The bus calls block the caller, and without a name or a layout the
 * readers return their not-found values.
 */
#include "testing/xsession/tray_menu.h"

#include <gio/gio.h>

#include <functional>

namespace testing::xsession {

namespace {

// The object path is fixed, so only the bus name has to be discovered.
constexpr char kMenuPath[] = "/org/ayatana/NotificationItem/quorvane_desktop/Menu";

// Calls fn on every item of a (ia{sv}av) layout, parents first, with its
// depth; stops where fn returns false.
bool Walk(GVariant* layout, int depth, const std::function<bool(int, const std::string&, bool, bool, int)>& fn) {
  gint32 id = 0;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  // The @ forms hand out new references, which are released at the end on every path, also when fn
  // stops the walk.
  g_variant_get(layout, "(i@a{sv}@av)", &id, &props, &children);
  bool go = true;
  const gchar* text = nullptr;
  // The root at depth 0 is only a container and is not reported. An item without a label is
  // skipped too, but its children are still visited. The text is borrowed from props and is valid
  // only while props is held.
  if (depth > 0 && g_variant_lookup(props, "label", "&s", &text)) {
    // dbusmenu leaves out a property that has its default (visible, enabled).
    gboolean visible = TRUE, enabled = TRUE;
    g_variant_lookup(props, "visible", "b", &visible);
    g_variant_lookup(props, "enabled", "b", &enabled);
    // Items directly below the root are reported with depth 0, so Text prints them without indent.
    go = fn(depth - 1, text, visible, enabled, id);
  }
  GVariantIter it;
  g_variant_iter_init(&it, children);
  GVariant* child = nullptr;
  while (go && (child = g_variant_iter_next_value(&it))) {
    // Each element of the av array is a variant wrapped around another (ia{sv}av), so it is
    // unwrapped before the recursion.
    GVariant* inner = g_variant_get_variant(child);
    go = Walk(inner, depth + 1, fn);
    g_variant_unref(inner);
    g_variant_unref(child);
  }
  g_variant_unref(props);
  g_variant_unref(children);
  return go;
}

}  // namespace

base::Result<std::unique_ptr<TrayMenu>> TrayMenu::Connect(const std::string& bus_address, pid_t pid) {
  GError* err = nullptr;
  // MESSAGE_BUS_CONNECTION makes GDBus send the Hello call that a bus daemon requires before it
  // serves a client.
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      bus_address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (!conn) {
    std::string why = err ? err->message : "no connection";
    if (err) g_error_free(err);
    return base::Errorf("connect to the session bus {}: {}", bus_address, why);
  }
  return std::unique_ptr<TrayMenu>(new TrayMenu(conn, pid));
}

TrayMenu::~TrayMenu() { g_object_unref(conn_); }

std::string TrayMenu::Name() {
  // An empty name is not kept, so a program that joins the bus later is found by a later call.
  if (!name_.empty()) return name_;
  GVariant* names = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "ListNames", nullptr, G_VARIANT_TYPE("(as)"),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!names) return "";
  GVariantIter* it = nullptr;
  const gchar* name = nullptr;
  g_variant_get(names, "(as)", &it);
  while (name_.empty() && g_variant_iter_next(it, "&s", &name)) {
    // Only unique names such as :1.7 are asked about; a well-known name is just an alias of one of
    // those connections.
    if (name[0] != ':') continue;
    GVariant* owner = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                                  g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    // A connection may have left the bus since ListNames answered; the search goes on with the
    // next one.
    if (!owner) continue;
    guint32 p = 0;
    g_variant_get(owner, "(u)", &p);
    if (static_cast<pid_t>(p) == pid_) name_ = name;
    g_variant_unref(owner);
  }
  g_variant_iter_free(it);
  g_variant_unref(names);
  return name_;
}

namespace {

// The layout of the menu of name, or null.
GVariant* Layout(GDBusConnection* conn, const std::string& name) {
  if (name.empty()) return nullptr;
  // Parent 0 is the root, depth -1 asks for all levels, and an empty list of names asks for all
  // properties. The reply holds a revision and then the layout, hence child 1 in the callers.
  return g_dbus_connection_call_sync(conn, name.c_str(), kMenuPath, "com.canonical.dbusmenu", "GetLayout",
                                     g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                                     G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
}

}  // namespace

TrayMenu::Item TrayMenu::Find(const std::string& label) {
  Item found;
  GVariant* r = Layout(conn_, Name());
  if (!r) return found;
  GVariant* layout = g_variant_get_child_value(r, 1);
  Walk(layout, 0, [&](int, const std::string& text, bool visible, bool enabled, int) {
    if (text != label) return true;
    found = {.found = true, .visible = visible, .enabled = enabled};
    return false;
  });
  g_variant_unref(layout);
  g_variant_unref(r);
  return found;
}

std::string TrayMenu::Text() {
  GVariant* r = Layout(conn_, Name());
  if (!r) return "(no menu on the bus)\n";
  std::string out;
  GVariant* layout = g_variant_get_child_value(r, 1);
  Walk(layout, 0, [&](int depth, const std::string& text, bool visible, bool enabled, int) {
    out += std::string(2 * depth, ' ') + text + (visible ? "" : " (hidden)") + (enabled ? "" : " (disabled)") + "\n";
    return true;
  });
  g_variant_unref(layout);
  g_variant_unref(r);
  return out;
}

int TrayMenu::Id(const std::string& label) {
  int id = -1;
  GVariant* r = Layout(conn_, Name());
  if (!r) return id;
  GVariant* layout = g_variant_get_child_value(r, 1);
  Walk(layout, 0, [&](int, const std::string& text, bool, bool, int item) {
    if (text != label) return true;
    id = item;
    return false;
  });
  g_variant_unref(layout);
  g_variant_unref(r);
  return id;
}

std::string TrayMenu::Click(const std::string& label) {
  // This call also fills name_, which the Event call below uses directly.
  if (Name().empty()) return "no menu on the bus";
  const int id = Id(label);
  if (id < 0) return "no item " + label;
  GError* e = nullptr;
  // Waits up to 60 seconds, against 5 for the reads; an error reply or a timeout becomes the
  // returned text.
  GVariant* done = g_dbus_connection_call_sync(conn_, name_.c_str(), kMenuPath, "com.canonical.dbusmenu", "Event",
                                               g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u),
                                               nullptr, G_DBUS_CALL_FLAGS_NONE, 60000, nullptr, &e);
  std::string why = done ? "" : (e ? e->message : "no answer");
  if (done) g_variant_unref(done);
  if (e) g_error_free(e);
  return why;
}

}  // namespace testing::xsession
