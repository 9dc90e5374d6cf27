// The tray icon on Linux: a StatusNotifierItem through
// libayatana-appindicator (which falls back to a classic tray icon where no
// StatusNotifier host runs). GTK is single-threaded, so the icon and its
// menu live on the window's UI thread; Show and Notify may come from any
// thread and only queue their work there. Notifications go to the desktop's
// org.freedesktop.Notifications service on the session bus, through GIO.
#include <array>
#include <mutex>
#include <vector>

#include <gio/gio.h>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "base/mutex.h"
#include "desktop/assets.h"
#include "desktop/shell.h"
#include "desktop/tray.h"

namespace tavro::desktop {

namespace {

// TrayState is shared between the controller and queued relabelling, so a
// relabel queued just before the controller goes away stays safe.
struct TrayState {
  Mutex mu;
  TrayView view GUARDED_BY(mu) = trayView("disconnected");
  GtkWidget* toggle GUARDED_BY(mu) = nullptr;  // mToggle; null until the menu exists
  GtkWidget* status GUARDED_BY(mu) = nullptr;  // mStatus
  GtkWidget* menu = nullptr;                   // UI thread only, like the rest
  std::vector<GtkWidget*> choices;             // the profiles' items and their separator
  std::vector<TrayProfile> listed;             // the profiles they show
  AppIndicator* indicator = nullptr;
  TrayActions actions;
  std::array<std::string, 4> icons;  // image files by TrayIcon; "" for the theme's icon
};

// Choice is what a profile's menu item runs with.
struct Choice {
  std::shared_ptr<TrayState> state;
  std::string id;
};

void OnChoose(GtkMenuItem*, gpointer data) {
  auto* choice = static_cast<Choice*>(data);
  if (choice->state->actions.onChoose) choice->state->actions.onChoose(choice->id);
}
void FreeChoice(gpointer data, GClosure*) { delete static_cast<Choice*>(data); }

// ListProfiles puts the profiles under the toggle, the active one marked,
// followed by a separator; none, no separator either.
void ListProfiles(const std::shared_ptr<TrayState>& state, const TrayView& w) {
  if (state->listed != w.profiles) {
    for (GtkWidget* item : state->choices) gtk_widget_destroy(item);
    state->choices.clear();
    int at = 2;
    for (const TrayProfile& p : w.profiles) {
      std::string title = (p.active ? "● " : "○ ") + p.label;
      GtkWidget* item = gtk_menu_item_new_with_label(title.c_str());
      g_signal_connect_data(item, "activate", G_CALLBACK(OnChoose), new Choice{state, p.id}, FreeChoice,
                            GConnectFlags{});
      gtk_menu_shell_insert(GTK_MENU_SHELL(state->menu), item, at++);
      state->choices.push_back(item);
    }
    if (!w.profiles.empty()) {
      GtkWidget* sep = gtk_separator_menu_item_new();
      gtk_menu_shell_insert(GTK_MENU_SHELL(state->menu), sep, at);
      state->choices.push_back(sep);
    }
    for (GtkWidget* item : state->choices) gtk_widget_show(item);
    state->listed = w.profiles;
  }
  for (size_t i = 0; i < w.profiles.size(); ++i) gtk_widget_set_sensitive(state->choices[i], w.choose_enabled);
}

gboolean Relabel(gpointer data) {
  const std::shared_ptr<TrayState>& state = *static_cast<std::shared_ptr<TrayState>*>(data);
  MutexLock lock(state->mu);
  if (state->toggle == nullptr || state->status == nullptr || state->indicator == nullptr) return G_SOURCE_REMOVE;
  const TrayView w = state->view;
  gtk_menu_item_set_label(GTK_MENU_ITEM(state->status), std::string(w.status).c_str());
  gtk_menu_item_set_label(GTK_MENU_ITEM(state->toggle), std::string(w.toggle).c_str());
  gtk_widget_set_sensitive(state->toggle, w.toggle_enabled);
  ListProfiles(state, w);
  app_indicator_set_title(state->indicator, w.tooltip.c_str());
  const std::string& icon = state->icons[static_cast<size_t>(w.icon)];
  app_indicator_set_icon_full(state->indicator, icon.empty() ? "network-vpn" : icon.c_str(), w.tooltip.c_str());
  return G_SOURCE_REMOVE;
}
void FreeState(gpointer data) { delete static_cast<std::shared_ptr<TrayState>*>(data); }

GtkWidget* AddItem(GtkWidget* menu, std::string_view title, std::string_view tip) {
  GtkWidget* item = gtk_menu_item_new_with_label(std::string(title).c_str());
  gtk_widget_set_tooltip_text(item, std::string(tip).c_str());
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

// IconPath writes the 64-pixel image of an icon for the tray, which takes a
// file; "" when that fails (the indicator then shows the theme's icon).
std::string IconPath(std::span<const unsigned char> ico, std::string_view name) {
  auto images = icoImages(ico);
  if (!images) return "";
  for (const IconImage& img : *images) {
    if (img.size != 64) continue;
    auto path = writeTempIcon(img.png, name);
    return path ? path->string() : "";
  }
  return "";
}

// Notify sends one notification; without a notification service the call
// fails and nothing is shown.
void SendNotification(const std::string& title, const std::string& body, const std::string& icon) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return;
  GVariant* args = g_variant_new("(susssasa{sv}i)", "Tavro", 0u, icon.c_str(), title.c_str(), body.c_str(),
                                 nullptr, nullptr, -1);
  g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                         "org.freedesktop.Notifications", "Notify", args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                         nullptr, nullptr, nullptr);
  g_object_unref(bus);
}

class LinuxTray final : public TrayController {
 public:
  explicit LinuxTray(TrayActions actions) : state_(std::make_shared<TrayState>()) {
    state_->actions = std::move(actions);
    onReady();
  }
  ~LinuxTray() override { Quit(); }

  void Show(const TrayView& view) override {
    {
      MutexLock lock(state_->mu);
      state_->view = view;
    }
    g_idle_add_full(G_PRIORITY_DEFAULT, Relabel, new std::shared_ptr<TrayState>(state_), FreeState);
  }

  void Notify(std::string_view title, std::string_view body) override {
    SendNotification(std::string(title), std::string(body), state_->icons[0]);
  }

  void Quit() override {
    MutexLock lock(state_->mu);
    if (state_->indicator == nullptr) return;
    app_indicator_set_status(state_->indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(state_->indicator);
    state_->indicator = nullptr;
    state_->toggle = state_->status = nullptr;
  }

 private:
  // onReady builds the icon and its menu, always in the disconnected
  // wording.
  void onReady() {
    TrayView w = trayView("disconnected");
    state_->icons[static_cast<size_t>(TrayIcon::kDisconnected)] = IconPath(trayIconOff(), "tavro_tray.png");
    state_->icons[static_cast<size_t>(TrayIcon::kConnected)] =
        IconPath(appIconConnected(), "tavro_tray_connected.png");
    state_->icons[static_cast<size_t>(TrayIcon::kBusy)] = IconPath(trayIconBusy(), "tavro_tray_busy.png");
    state_->icons[static_cast<size_t>(TrayIcon::kAlert)] = IconPath(trayIconAlert(), "tavro_tray_alert.png");
    const std::string& icon = state_->icons[static_cast<size_t>(TrayIcon::kDisconnected)];
    AppIndicator* ind = app_indicator_new("tavro-client", icon.empty() ? "network-vpn" : icon.c_str(),
                                          APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_title(ind, w.tooltip.c_str());
    GtkWidget* menu = gtk_menu_new();
    GtkWidget* status = AddItem(menu, w.status, kTrayStatusTip);
    gtk_widget_set_sensitive(status, FALSE);
    GtkWidget* toggle = AddItem(menu, w.toggle, kTrayToggleTip);
    gtk_widget_set_sensitive(toggle, w.toggle_enabled);
    GtkWidget* show = AddItem(menu, kTrayShowTitle, kTrayShowTip);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
    GtkWidget* quit = AddItem(menu, kTrayQuitTitle, kTrayQuitTip);
    g_signal_connect(toggle, "activate", G_CALLBACK(OnToggle), this);
    g_signal_connect(show, "activate", G_CALLBACK(OnShow), this);
    g_signal_connect(quit, "activate", G_CALLBACK(OnQuit), this);
    gtk_widget_show_all(menu);
    app_indicator_set_menu(ind, GTK_MENU(menu));
    app_indicator_set_status(ind, APP_INDICATOR_STATUS_ACTIVE);
    state_->menu = menu;
    MutexLock lock(state_->mu);
    state_->indicator = ind;
    state_->toggle = toggle;
    state_->status = status;
  }

  // The click handlers run the actions, which only queue work.
  static void Run(const std::function<void()>& fn) {
    if (fn) fn();
  }
  static void OnToggle(GtkMenuItem*, gpointer self) { Run(static_cast<LinuxTray*>(self)->state_->actions.onToggle); }
  static void OnShow(GtkMenuItem*, gpointer self) { Run(static_cast<LinuxTray*>(self)->state_->actions.onShow); }
  static void OnQuit(GtkMenuItem*, gpointer self) {
    auto* tray = static_cast<LinuxTray*>(self);
    Run(tray->state_->actions.onQuit);
    // Removing the icon destroys the menu whose signal is running; let the
    // signal finish first.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
          auto* state = static_cast<std::shared_ptr<TrayState>*>(data)->get();
          MutexLock lock(state->mu);
          if (state->indicator != nullptr) {
            app_indicator_set_status(state->indicator, APP_INDICATOR_STATUS_PASSIVE);
            g_object_unref(state->indicator);
            state->indicator = nullptr;
            state->toggle = state->status = nullptr;
          }
          return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<TrayState>(tray->state_), FreeState);
  }

  std::shared_ptr<TrayState> state_;
};

}  // namespace

std::unique_ptr<TrayController> startTray(TrayActions actions) {
  return std::make_unique<LinuxTray>(std::move(actions));
}

}  // namespace tavro::desktop
