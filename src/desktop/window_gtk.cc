// The window on Linux: a GTK 3 window holding a WebKitGTK view. Page
// functions are globals defined by a script injected at document start;
// each posts {name, args} as JSON text to a script message handler that can
// reply, and parses the JSON text of the reply, so the page sees the
// answer's keys in the order they were written.
//
// Threads: everything here runs on the GTK main thread except Dispatch and
// the Reply callbacks, which only queue work onto it.
#include <algorithm>
#include <memory>
#include <vector>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "desktop/assets.h"
#include "desktop/shell.h"
#include "desktop/window_host.h"

namespace tavro::desktop {

const std::string_view kNoWindowText = "Не удалось открыть окно: нет доступного дисплея (DISPLAY или WAYLAND_DISPLAY).";

namespace {

constexpr char kHandler[] = "tavro";

// kBridge defines one global per bound name. Rejections reach the page as
// the plain error text.
constexpr char kBridge[] = R"JS((function () {
  var post = window.webkit.messageHandlers.tavro;
  window.__tavroBind = function (name) {
    window[name] = function () {
      var args = Array.prototype.slice.call(arguments);
      return post.postMessage(JSON.stringify({ name: name, args: args })).then(
        function (text) { return JSON.parse(text); },
        function (e) { throw (e && e.message !== undefined) ? e.message : String(e); });
    };
  };
})();
)JS";

// queued runs one Dispatch function on the UI thread.
gboolean RunQueued(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}
void FreeQueued(gpointer data) { delete static_cast<std::function<void()>*>(data); }

void Queue(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, RunQueued, new std::function<void()>(std::move(fn)), FreeQueued);
}

// Pending holds a page call's reply until it is answered; its last owner is
// the queued answer, so it is released on the UI thread.
struct Pending {
  Pending(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;
  ~Pending() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  void Answer(const Result<std::string>& answer) {
    if (!answer) {
      webkit_script_message_reply_return_error_message(reply, answer.error().text().c_str());
      return;
    }
    JSCValue* value = jsc_value_new_string(context, answer->c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }

  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

GList* IconPixbufs() {
  GList* list = nullptr;
  auto images = icoImages(appIcon());
  if (!images) return nullptr;
  for (const IconImage& img : *images) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader == nullptr) continue;
    if (gdk_pixbuf_loader_write(loader, img.png.data(), img.png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      if (GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader)) list = g_list_append(list, g_object_ref(pb));
    } else {
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
  }
  return list;
}

class GtkWindowHost final : public WindowHost {
 public:
  explicit GtkWindowHost(const WindowOptions& options);
  ~GtkWindowHost() override;

  void Bind(std::string name, PageFunction fn) override;
  void SetHTML(std::string_view html) override;
  void Run() override;
  void Dispatch(std::function<void()> fn) override { Queue(std::move(fn)); }
  void Focus() override;
  void RequestQuit() override;

 private:
  void makeView(bool automation);
  void hookWindow();
  ScreenRect workArea() const;
  void onMessage(JSCValue* value, WebKitScriptMessageReply* reply);

  static gboolean OnMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer self);
  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean OnState(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static gboolean OnFocusIn(GtkWidget*, GdkEvent*, gpointer self);
  static void OnDestroy(GtkWidget*, gpointer self);
  static gboolean OnConfigured(GtkWidget* w, GdkEvent*, gpointer self);
  static void OnAutomation(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
  static WebKitWebView* OnCreateView(WebKitAutomationSession*, gpointer self);

  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  std::vector<std::pair<std::string, PageFunction>> functions_;
  std::string bind_script_;
  bool allow_quit_ = false;  // set once by RequestQuit
  bool running_ = false;
  int width_ = 0, height_ = 0;  // the page's wanted size
  bool fitted_ = false;         // fitted to the work area with its frame
  bool start_hidden_ = false;
};

GtkWindowHost::GtkWindowHost(const WindowOptions& options) : start_hidden_(options.start_hidden) {
  // Dark widgets and title bar where the theme offers them.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), options.title.c_str());
  width_ = options.width;
  height_ = options.height;
  // The page keeps its size where the window fits the work area of the
  // monitor it opens on; the frame's size is known once the window is up.
  const ScreenRect fit = FitWindow(width_, height_, 0, 0, workArea());
  gtk_widget_set_size_request(window_, fit.width, fit.height);
  gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  g_signal_connect(window_, "configure-event", G_CALLBACK(OnConfigured), this);
  if (GList* icons = IconPixbufs()) {
    gtk_window_set_icon_list(GTK_WINDOW(window_), icons);
    gtk_window_set_default_icon_list(icons);
    g_list_free_full(icons, g_object_unref);
  }
  makeView(options.automation);
  hookWindow();
}

GtkWindowHost::~GtkWindowHost() {
  if (window_ != nullptr) gtk_widget_destroy(window_);
  if (content_ != nullptr) g_object_unref(content_);
  if (context_ != nullptr) g_object_unref(context_);
}

void GtkWindowHost::makeView(bool automation) {
  context_ = webkit_web_context_new();
  if (automation) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(OnAutomation), this);
  }
  content_ = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, kHandler, nullptr);
  g_signal_connect(content_, "script-message-with-reply-received::tavro", G_CALLBACK(OnMessage), this);
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                       content_, "is-controlled-by-automation", automation ? TRUE : FALSE,
                                       nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
  GdkRGBA bg = {11 / 255.0, 15 / 255.0, 19 / 255.0, 1.0};
  webkit_web_view_set_background_color(view_, &bg);
  // No context menu: returning TRUE from the signal suppresses it.
  g_signal_connect(view_, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                                         WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                   nullptr);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
}

// workArea is the work area of the monitor under the pointer (where the
// window opens), else of the primary one.
ScreenRect GtkWindowHost::workArea() const {
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkMonitor* monitor = nullptr;
  if (GdkSeat* seat = gdk_display_get_default_seat(display)) {
    if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) {
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      monitor = gdk_display_get_monitor_at_point(display, x, y);
    }
  }
  if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return {0, 0, width_, height_};
  GdkRectangle r{};
  gdk_monitor_get_workarea(monitor, &r);
  return {r.x, r.y, r.width, r.height};
}

// OnConfigured shrinks the page, once the window manager has framed the
// window, where the window with its frame would reach past the work area,
// and moves it into the area. Only the first framing counts.
gboolean GtkWindowHost::OnConfigured(GtkWidget* w, GdkEvent*, gpointer self) {
  auto* host = static_cast<GtkWindowHost*>(self);
  GdkWindow* gw = gtk_widget_get_window(w);
  if (gw == nullptr || host->fitted_) return FALSE;
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gw, &frame);
  const int frame_w = std::max(0, frame.width - gdk_window_get_width(gw));
  const int frame_h = std::max(0, frame.height - gdk_window_get_height(gw));
  if (frame_w == 0 && frame_h == 0) return FALSE;
  host->fitted_ = true;
  const ScreenRect fit = FitWindow(host->width_, host->height_, frame_w, frame_h, host->workArea());
  if (fit.width == gdk_window_get_width(gw) && fit.height == gdk_window_get_height(gw)) return FALSE;
  // Resized from the loop, not from inside the handler of the very
  // configure that GTK is still processing.
  host->Dispatch([w, fit] {
    gtk_widget_set_size_request(w, fit.width, fit.height);
    gtk_window_resize(GTK_WINDOW(w), fit.width, fit.height);
    gtk_window_move(GTK_WINDOW(w), fit.x, fit.y);
  });
  return FALSE;
}

// hookWindow makes closing and minimising hide the window.
void GtkWindowHost::hookWindow() {
  g_signal_connect(window_, "delete-event", G_CALLBACK(OnDelete), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(OnState), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(OnFocusIn), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(OnDestroy), this);
}

void GtkWindowHost::Bind(std::string name, PageFunction fn) {
  bind_script_ += "window.__tavroBind(" + nlohmann::json(name).dump() + ");\n";
  functions_.emplace_back(std::move(name), std::move(fn));
}

void GtkWindowHost::SetHTML(std::string_view html) {
  std::string script = std::string(kBridge) + bind_script_ + "delete window.__tavroBind;\n";
  WebKitUserScript* user = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_remove_all_scripts(content_);
  webkit_user_content_manager_add_script(content_, user);
  webkit_user_script_unref(user);
  webkit_web_view_load_html(view_, std::string(html).c_str(), nullptr);
}

void GtkWindowHost::Run() {
  if (start_hidden_) {
    // Everything inside is made visible, the window itself only by Focus.
    gtk_widget_show_all(gtk_bin_get_child(GTK_BIN(window_)));
  } else {
    gtk_widget_show_all(window_);
  }
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  running_ = true;
  gtk_main();
  running_ = false;
}

void GtkWindowHost::Focus() {
  if (window_ == nullptr) return;
  gtk_window_deiconify(GTK_WINDOW(window_));
  gtk_widget_show(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

void GtkWindowHost::RequestQuit() {
  if (window_ == nullptr) return;
  allow_quit_ = true;
  // Destroyed directly rather than through a close request, which a hidden
  // window would only see once shown again; "destroy" then ends the loop.
  gtk_widget_destroy(window_);
}

void GtkWindowHost::onMessage(JSCValue* value, WebKitScriptMessageReply* reply) {
  auto pending = std::make_shared<Pending>(reply, jsc_value_get_context(value));
  Reply answer = [pending](Result<std::string> result) {
    Queue([pending, result = std::move(result)] { pending->Answer(result); });
  };
  if (!jsc_value_is_string(value)) return answer(FailMsg("bridge: message is not a text"));
  char* raw = jsc_value_to_string(value);
  nlohmann::json msg = nlohmann::json::parse(raw, nullptr, /*allow_exceptions=*/false);
  g_free(raw);
  if (!msg.is_object() || !msg["name"].is_string() || !msg["args"].is_array()) {
    return answer(FailMsg("bridge: malformed call"));
  }
  std::string name = msg["name"].get<std::string>();
  auto it = std::find_if(functions_.begin(), functions_.end(), [&](const auto& f) { return f.first == name; });
  if (it == functions_.end()) return answer(FailMsg("bridge: unknown function " + name));
  it->second(msg["args"].dump(), std::move(answer));
}

gboolean GtkWindowHost::OnMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer self) {
  static_cast<GtkWindowHost*>(self)->onMessage(value, reply);
  return TRUE;
}

gboolean GtkWindowHost::OnDelete(GtkWidget* w, GdkEvent*, gpointer self) {
  if (static_cast<GtkWindowHost*>(self)->allow_quit_) return FALSE;
  gtk_widget_hide(w);
  return TRUE;
}

gboolean GtkWindowHost::OnState(GtkWidget* w, GdkEventWindowState* event, gpointer) {
  if ((event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) && (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED)) {
    gtk_widget_hide(w);
  }
  return FALSE;
}

gboolean GtkWindowHost::OnFocusIn(GtkWidget*, GdkEvent*, gpointer self) {
  gtk_widget_grab_focus(GTK_WIDGET(static_cast<GtkWindowHost*>(self)->view_));
  return FALSE;
}

void GtkWindowHost::OnDestroy(GtkWidget*, gpointer self) {
  auto* host = static_cast<GtkWindowHost*>(self);
  host->window_ = nullptr;
  host->view_ = nullptr;
  if (host->running_) gtk_main_quit();
}

void GtkWindowHost::OnAutomation(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "tavro-client");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(OnCreateView), self);
}

WebKitWebView* GtkWindowHost::OnCreateView(WebKitAutomationSession*, gpointer self) {
  return static_cast<GtkWindowHost*>(self)->view_;
}

}  // namespace

Result<std::unique_ptr<WindowHost>> NewWindowHost(const WindowOptions& options) {
  // Where the DMA-BUF renderer has no working GPU path behind it (software
  // X servers, some drivers) the view paints its first frame and then never
  // again; the shared-memory path always paints, and this small page does
  // not need more. A value the user set is kept.
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  if (!gtk_init_check(nullptr, nullptr)) return FailMsg(std::string(kNoWindowText));
  return std::unique_ptr<WindowHost>(std::make_unique<GtkWindowHost>(options));
}

}  // namespace tavro::desktop
