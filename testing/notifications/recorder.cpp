/*
 * Acts as the desktop notification service on a given D-Bus address and keeps what clients send.
 * Start launches a task that connects, exports the object, requests the name and runs a GLib main
 * loop; it returns once the name is owned, or with an error. Incoming calls are handled on that
 * task, which stores each notification under the mutex and wakes waiters by closing a channel. The
 * destructor ends the loop and waits for the task before it frees the loop and its context.
 */
#include "testing/notifications/recorder.h"

#include <gio/gio.h>

#include <chrono>

namespace testing::notifications {

namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kXML = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

}  // namespace

struct Recorder::Impl {
  Options opts;
  std::string address;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* conn = nullptr;
  guint owner = 0;
  base::Task task;
  // Room for one value lets the task report its outcome without blocking, even after Start has
  // stopped waiting.
  base::Chan<base::Error> started = base::MakeChan<base::Error>(1);

  mutable std::mutex mu;  // guards received and arrived
  std::vector<Received> received;
  base::Chan<base::Unit> arrived = base::MakeChan<base::Unit>();  // closed and replaced at each arrival
  uint32_t next_id = 1;  // the service's task only

  static void OnCall(GDBusConnection* conn, const gchar*, const gchar*, const gchar*, const gchar* method,
                     GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::string_view m(method);
    if (m == "GetCapabilities") {
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
      for (const auto& c : self->opts.capabilities) g_variant_builder_add(&b, "s", c.c_str());
      g_dbus_method_invocation_return_value(inv, g_variant_new("(as)", &b));
    } else if (m == "GetServerInformation") {
      g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "recorder", "quorvane-tests", "1", "1.2"));
    } else if (m == "CloseNotification") {
      guint32 id = 0;
      g_variant_get(params, "(u)", &id);
      // No destination is given, so the signal goes to every subscriber. It is sent before the
      // method's reply, and the id is not checked against the notifications received.
      g_dbus_connection_emit_signal(conn, nullptr, kPath, kName, "NotificationClosed", g_variant_new("(uu)", id, 3u),
                                    nullptr);
      g_dbus_method_invocation_return_value(inv, nullptr);
    } else if (m == "Notify") {
      const gchar *app, *icon, *summary, *body;
      guint32 replaces = 0;
      const gchar** actions = nullptr;
      GVariant* hints = nullptr;
      gint32 timeout = 0;
      // The four strings are borrowed from params and must be copied before the call ends. For
      // actions only the array itself is owned, hence g_free and not g_strfreev; hints arrives as
      // a reference of its own that has to be dropped.
      g_variant_get(params, "(&su&s&s&s^a&s@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                    &timeout);
      // A replacement keeps the id it names and uses up no new one. Notify, a replacement of 1,
      // then another Notify give ids 1, 1 and 2, and the list holds all three entries.
      Received r{.id = replaces ? replaces : self->next_id++, .app_name = app, .app_icon = icon, .summary = summary,
                 .body = body};
      for (const gchar** a = actions; a && *a; ++a) r.actions.push_back(*a);
      g_free(actions);
      g_variant_unref(hints);
      // Answered before it counts as received: a test that waits for it may
      // then act on the id at once.
      g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", r.id));
      std::lock_guard lock(self->mu);
      // Storing, closing and replacing the channel happen under one lock. A waiter therefore sees
      // either the new count or the channel about to be closed, and cannot miss an arrival.
      self->received.push_back(r);
      (void)self->arrived.Close();
      self->arrived = base::MakeChan<base::Unit>();
    } else {
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod", method);
    }
  }

  void Run() {
    // GDBus delivers method calls and name callbacks to the context that is the thread's default
    // at registration. Without this push they would go to the global context, which this loop does
    // not run.
    g_main_context_push_thread_default(context);
    GError* err = nullptr;
    conn = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (conn == nullptr) {
      (void)started.Send(base::Errorf("connect to {}: {}", address, err->message));
      g_error_free(err);
      g_main_context_pop_thread_default(context);
      return;
    }
    // Keeps GIO from ending the whole test process when the bus goes away.
    g_dbus_connection_set_exit_on_close(conn, FALSE);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXML, nullptr);
    static const GDBusInterfaceVTable vtable{.method_call = OnCall};
    // Registered before the name is requested, so a client that sees the name owned finds the
    // object in place.
    g_dbus_connection_register_object(conn, kPath, info->interfaces[0], &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(info);
    // Without queueing, a name that is already taken is reported at once as lost. The lost
    // callback can also run later, when nobody reads the channel any more, so both callbacks use
    // TrySend.
    owner = g_bus_own_name_on_connection(
        conn, kName, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        [](GDBusConnection*, const gchar*, gpointer data) { (void)static_cast<Impl*>(data)->started.TrySend({}); },
        [](GDBusConnection*, const gchar*, gpointer data) {
          (void)static_cast<Impl*>(data)->started.TrySend(base::New("the name is owned by someone else"));
        },
        this, nullptr);
    g_main_loop_run(loop);
    g_bus_unown_name(owner);
    g_dbus_connection_close_sync(conn, nullptr, nullptr);
    g_object_unref(conn);
    g_main_context_pop_thread_default(context);
  }
};

base::Result<std::unique_ptr<Recorder>> Recorder::Start(const std::string& address, Options opts) {
  auto impl = std::make_shared<Impl>();
  impl->opts = std::move(opts);
  impl->address = address;
  impl->context = g_main_context_new();
  impl->loop = g_main_loop_new(impl->context, FALSE);
  // The task shares ownership of the state, which thus lives as long as Run needs it.
  impl->task = base::Go([impl] { impl->Run(); }, "notification-recorder");
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(30));
  base::Error err;
  base::Select(base::OnRecv(impl->started, [&](base::Error e) { err = e; }),
               base::OnDone(ctx, [&] { err = base::New("the recorder did not own its name within 30s"); }));
  std::unique_ptr<Recorder> rec(new Recorder(impl));
  if (err) return err;  // the destructor ends the task
  return rec;
}

Recorder::~Recorder() {
  // While Run holds the context, the quit is queued and handled inside the loop, even if the loop
  // has not started yet. If Run already returned after a failed connection, it runs here and
  // changes nothing.
  g_main_context_invoke(
      impl_->context,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      impl_->loop);
  // Run uses the loop and context up to its last step, so neither reference may be dropped before
  // it ends.
  impl_->task.Wait();
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
}

std::vector<Received> Recorder::Notifications() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received;
}

base::Error Recorder::WaitFor(const base::Context& ctx, size_t n) const {
  for (;;) {
    base::Chan<base::Unit> arrived;
    {
      std::lock_guard lock(impl_->mu);
      if (impl_->received.size() >= n) return {};
      // The channel is copied under the same lock as the count check. An arrival between the
      // unlock and the Select closes this copy, so the wait ends at once and the count is checked
      // again.
      arrived = impl_->arrived;
    }
    base::Error err;
    base::Select(base::OnRecv(arrived), base::OnDone(ctx, [&] { err = ctx.Err(); }));
    if (err) return base::Wrap(err, "wait for notifications");
  }
}

void Recorder::InvokeAction(uint32_t id, const std::string& action) {
  if (impl_->conn == nullptr) return;
  // Called from the test's task, not the loop's, which GDBus connections allow. The id is not
  // looked up, so a test can also invoke an action on a notification that was never sent.
  g_dbus_connection_emit_signal(impl_->conn, nullptr, kPath, kName, "ActionInvoked",
                                g_variant_new("(us)", id, action.c_str()), nullptr);
}

}  // namespace testing::notifications
