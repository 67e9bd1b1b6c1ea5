// The GTK 3 + WebKitGTK window engine: one GtkWindow with a WebKitWebView that shows the page
// under the app's own origin, carries the page's messages to the shell and events to the page.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "base/build_settings.hpp"
#include "base/json.hpp"
#include "platform/window.hpp"

namespace talvenix::platform {

namespace {

// The script message handler's name; build joins it to the signal name and registers it, so the
// page posts through window.webkit.messageHandlers of this name.
constexpr const char* kHandlerName = "talvenix";

// Runs f on the GTK main loop; at once when called there.
void on_main_loop(std::function<void()> f) {
  // The GLib callback only gets a raw pointer, so the function goes to the heap; the destroy
  // notify deletes it after the source has run, or when it is dropped unrun.
  auto* heap = new std::function<void()>(std::move(f));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // G_SOURCE_REMOVE makes the function run once.
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// The trailing slash keeps an origin that only begins with the same characters from passing as the
// app's own.
std::string app_prefix() {
  return std::string(kAppOrigin) + "/";
}

// A null URI counts as not the app's.
bool is_app_uri(const char* uri) {
  return uri && std::string_view(uri).starts_with(app_prefix());
}

// One answer to a page message. Answered once; an unanswered reply rejects when the last copy
// goes, so that the page's promise never hangs.
class PendingReply {
 public:
  // Takes its own reference on the reply and on the context; the destructor releases both on the
  // main loop.
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  // The last copy may go on any thread, so the destructor copies what it needs and leaves the
  // release to the main loop.
  ~PendingReply() {
    WebKitScriptMessageReply* reply = reply_;
    JSCContext* context = context_;
    // A resolve or reject that set answered_ queued a lambda holding a copy of this object, so
    // that answer has already run by now; the error is sent only for a reply that was never
    // answered.
    bool answered = answered_.load();
    on_main_loop([reply, context, answered] {
      if (!answered) webkit_script_message_reply_return_error_message(reply, "no answer");
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // The exchange lets the first of resolve and reject win; any later call, from any thread, does
  // nothing.
  static void resolve(const std::shared_ptr<PendingReply>& self, std::string json_text) {
    if (self->answered_.exchange(true)) return;
    on_main_loop([self, text = std::move(json_text)] {
      // The JSON text reaches the page as a JavaScript string, not as a parsed value.
      JSCValue* value = jsc_value_new_string(self->context_, text.c_str());
      webkit_script_message_reply_return_value(self->reply_, value);
      g_object_unref(value);
    });
  }
  static void reject(const std::shared_ptr<PendingReply>& self, std::string text) {
    if (self->answered_.exchange(true)) return;
    on_main_loop([self, text = std::move(text)] {
      webkit_script_message_reply_return_error_message(self->reply_, text.c_str());
    });
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::atomic<bool> answered_{false};
};

// Each callback keeps a copy of pending; when both are gone, the reply is released, and rejected
// if unanswered.
MessageReply make_reply(std::shared_ptr<PendingReply> pending) {
  return MessageReply{
      [pending](std::string json_text) { PendingReply::resolve(pending, std::move(json_text)); },
      [pending](std::string text) { PendingReply::reject(pending, std::move(text)); }};
}

// Empty when the property is missing or not a string, so a message without "cmd" gives an empty
// command name.
std::string property_string(JSCValue* object, const char* name) {
  JSCValue* v = jsc_value_object_get_property(object, name);
  std::string out;
  if (v && jsc_value_is_string(v)) {
    char* s = jsc_value_to_string(v);
    out = s;
    g_free(s);
  }
  if (v) g_object_unref(v);
  return out;
}

}  // namespace

// Decodes with gdk-pixbuf; an opaque icon gets an alpha channel.
std::optional<IconPixels> decode_icon_png(std::span<const unsigned char> png) {
  // Empty input gives nullopt.
  if (png.empty()) return std::nullopt;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return std::nullopt;
  std::optional<IconPixels> image;
  if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    // Only 8-bit RGB is copied, since the row copy below counts 4 bytes a pixel once the alpha
    // channel is added.
    if (pixbuf && gdk_pixbuf_get_colorspace(pixbuf) == GDK_COLORSPACE_RGB &&
        gdk_pixbuf_get_bits_per_sample(pixbuf) == 8) {
      // Returns a new 4-channel pixbuf; FALSE means no colour is made transparent.
      GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
      if (rgba) {
        IconPixels out;
        out.width = gdk_pixbuf_get_width(rgba);
        out.height = gdk_pixbuf_get_height(rgba);
        // The rowstride may exceed width * 4, so rows are copied one by one without their padding,
        // leaving rgba tightly packed.
        const int stride = gdk_pixbuf_get_rowstride(rgba);
        const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
        out.rgba.reserve(static_cast<std::size_t>(out.width) * out.height * 4);
        for (int y = 0; y < out.height; ++y)
          out.rgba.insert(out.rgba.end(), pixels + static_cast<std::ptrdiff_t>(y) * stride,
                          pixels + static_cast<std::ptrdiff_t>(y) * stride + out.width * 4);
        // image is set only after a complete copy; every failure path returns nullopt.
        image = std::move(out);
        g_object_unref(rgba);
      }
    }
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return image;
}

namespace {

class GtkShell final : public Window {
 public:
  // The icon is decoded once; create_window wraps these bytes without copying them, so icon_ must
  // live as long as the window.
  GtkShell(WindowSettings settings, WindowHandlers handlers)
      : settings_(std::move(settings)),
        handlers_(std::move(handlers)),
        icon_(decode_icon_png(settings_.icon_png)) {}
  // web_context_ is the default context, taken without a reference of its own, so only content_ is
  // released here.
  ~GtkShell() override {
    if (content_) g_object_unref(content_);
  }
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  Result<void> build();

  RunEnd run() override;
  // emit, focus, restart and exit may be called from any thread: each only queues its work on the
  // main loop, and each lambda holds this, so the shell must outlive the queued work.
  void emit(std::string_view event, std::string_view payload_json) override {
    on_main_loop([this, e = std::string(event), p = std::string(payload_json)] { deliver(e, p); });
  }
  void focus() override {
    on_main_loop([this] {
      if (window_) gtk_window_present(GTK_WINDOW(window_));
    });
  }
  void restart() override {
    on_main_loop([this] {
      // The flag is set before the loop ends so that run reports it.
      restart_requested_ = true;
      end_loop();
    });
  }
  void exit(int code) override {
    on_main_loop([this, code] {
      exit_code_ = code;
      end_loop();
    });
  }

 private:
  // True only while the view exists and its current URI is under the app origin; it gates both
  // page messages and events.
  bool shows_app_origin() const { return view_ && is_app_uri(webkit_web_view_get_uri(view_)); }
  std::string start_uri() const { return app_prefix() + settings_.page; }

  // ---- page files ----------------------------------------------------------------------

  static void serve(WebKitURISchemeRequest* request, gpointer data) {
    // The handler for kAppScheme: every request under that scheme comes here.
    auto* self = static_cast<GtkShell*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    PageResponse page;
    // A URI outside the app origin, a missing path or no serve handler gets a plain 404.
    if (is_app_uri(uri) && path && self->handlers_.serve) {
      page = self->handlers_.serve(path);
    } else {
      page.status = 404;
      page.body = "Not Found";
    }
    if (page.media_type.empty()) page.media_type = "text/plain; charset=utf-8";
    GBytes* bytes = g_bytes_new(page.body.data(), page.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(page.body.size()));
    // Only 200 and 404 get their own reason phrase; any other status is sent with "Internal Server
    // Error".
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(page.status),
                                          page.status == 200   ? "OK"
                                          : page.status == 404 ? "Not Found"
                                                               : "Internal Server Error");
    webkit_uri_scheme_response_set_content_type(response, page.media_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : page.headers)
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    // The request has been finished with the response, so this function's own references are
    // dropped.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // ---- messages from the page --------------------------------------------------------

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    // The reply is wrapped at once so that every path below, each early return included, answers
    // the page.
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    MessageReply answer = make_reply(pending);
    // After the reset, the two callbacks in answer are the only owners, so the reply lives exactly
    // as long as the handler keeps answer.
    pending.reset();
    // The origin is checked when each message arrives, so a view that shows another page cannot
    // run commands.
    if (!self->shows_app_origin()) {
      answer.reject("refused: the page is not the app's own");
      return TRUE;
    }
    if (!jsc_value_is_object(value)) {
      answer.reject("invalid message");
      return TRUE;
    }
    // "cmd" and "args" are read as strings; args is passed on as its text, empty when it is not a
    // string.
    std::string command = property_string(value, "cmd");
    if (!self->handlers_.message) {
      answer.reject(fmt::format("command {} not found", command));
      return TRUE;
    }
    self->handlers_.message(std::move(command), property_string(value, "args"), std::move(answer));
    // TRUE tells WebKit that the reply is answered here, now or later.
    return TRUE;
  }

  // ---- events to the page ------------------------------------------------------------

  void deliver(const std::string& event, const std::string& payload) {
    // Events are dropped while the view shows no app page.
    if (!shows_app_origin()) return;
    // Event and payload both reach the page's dispatch function as JSON string literals, so the
    // payload arrives as text, not as an object.
    std::string script = fmt::format("window.__talvenix_dispatch({}, {});", json::quote(event),
                                     json::quote(payload));
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  // ---- the window --------------------------------------------------------------------

  void end_loop() {
    if (window_) {
      gtk_widget_destroy(window_);  // "destroy" ends the loop
    } else {
      // With no window left, the loop is ended directly.
      gtk_main_quit();
    }
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    // With no close handler the window closes; otherwise the handler's true lets the close go on
    // and false keeps the window open.
    if (!self->handlers_.close) return FALSE;
    return self->handlers_.close(self->settings_.label) ? FALSE : TRUE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    // Cleared so that later focus, emit and end_loop see no window and no view.
    self->window_ = nullptr;
    self->view_ = nullptr;
    gtk_main_quit();
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer) {
    // Response decisions are left to WebKit's default.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // Only a navigation action to the app origin is used; a new-window action or any other URI is
    // ignored, and returning TRUE keeps the default from deciding.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_uri(uri)) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;  // no second window
  }

  static void on_web_process_terminated(WebKitWebView* view,
                                        WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    std::fprintf(stderr, "Talvenix: the page's process ended (%s)\n",
                 reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                 : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "out of memory"
                                                                      : "ended");
    // An end asked for through the API is not reloaded.
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    // Load the page again, but not in a loop if it keeps failing at once.
    auto now = std::chrono::steady_clock::now();
    // Example: a reload after a crash at 0 s, a crash at 3 s leaves the page ended, and a crash at
    // 7 s reloads again.
    if (now - self->last_crash_reload_ < std::chrono::seconds(5)) return;
    self->last_crash_reload_ = now;
    // The handler is called before the new load starts.
    if (self->handlers_.page_reloaded) self->handlers_.page_reloaded();
    webkit_web_view_load_uri(view, self->start_uri().c_str());
  }

  static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
    // An automation session drives the existing view; no second view is made.
    return static_cast<GtkShell*>(data)->view_;
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    const WindowSettings& s = self->settings_;
    // The session reports the product name and version to the automation client.
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, s.product_name.c_str());
    webkit_application_info_set_version(info, static_cast<guint64>(s.version_major),
                                        static_cast<guint64>(s.version_minor),
                                        static_cast<guint64>(s.version_patch));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), self);
  }

  // Development builds can tell a benchmark when the page has loaded: the monotonic clock in
  // nanoseconds, written once to the file TALVENIX_BENCH_LOAD_FILE names.
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    // Function-static: only the first finished load in the process is considered, even when a
    // restart builds a new window.
    static bool reported = false;
    // reported is set before the variable is read, so only one attempt is ever made.
    if (event != WEBKIT_LOAD_FINISHED || reported || !build::dev_overrides_enabled()) return;
    reported = true;
    const char* file = std::getenv("TALVENIX_BENCH_LOAD_FILE");
    if (!file || !*file) return;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (FILE* out = std::fopen(file, "w")) {
      // Seconds and nanoseconds in one count: 12 s and 345 ns give 12000000345.
      std::fprintf(out, "%lld\n", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
      std::fclose(out);
    }
  }

  void create_window() {
    const WindowSettings& cfg = settings_;
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), cfg.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), cfg.width, cfg.height);
    // The size request is the window's minimum size.
    gtk_widget_set_size_request(window_, cfg.min_width, cfg.min_height);
    gtk_window_set_resizable(GTK_WINDOW(window_), cfg.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window_), cfg.decorations);
    // GTK_WIN_POS_NONE leaves the placement to the window manager.
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_NONE);
    gtk_window_set_role(GTK_WINDOW(window_), cfg.label.c_str());
    if (icon_) {
      // The pixbuf borrows icon_'s packed RGBA bytes (stride width * 4, no destroy function), and
      // the window keeps its own reference to it, which is why icon_ must outlive the window.
      GdkPixbuf* pixbuf =
          gdk_pixbuf_new_from_data(icon_->rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon_->width,
                                   icon_->height, icon_->width * 4, nullptr, nullptr);
      gtk_window_set_icon(GTK_WINDOW(window_), pixbuf);
      g_object_unref(pixbuf);
    }

    // The view takes the context with the app scheme and the content manager with the scripts and
    // the handler, so build must run before this.
    view_ = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager", content_,
        "is-controlled-by-automation", cfg.automation ? TRUE : FALSE, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    // Developer tools exist only when development overrides are enabled.
    webkit_settings_set_enable_developer_extras(settings, build::dev_overrides_enabled());
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // A small static page gains nothing from accelerated compositing, and its GL context costs
    // about a third of the program's memory.
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);

    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);

    // The load starts before the window is shown.
    webkit_web_view_load_uri(view_, start_uri().c_str());
    gtk_widget_show_all(window_);
    if (cfg.focus) gtk_window_present(GTK_WINDOW(window_));
  }

  WindowSettings settings_;
  WindowHandlers handlers_;
  std::optional<IconPixels> icon_;

  // Set by build; window_ and view_ are set by create_window and cleared by on_destroy.
  WebKitWebContext* web_context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;

  int exit_code_ = 0;
  bool restart_requested_ = false;
  std::chrono::steady_clock::time_point last_crash_reload_{};
};

// Must succeed before run: it starts GTK, registers the app scheme and injects the scripts and the
// message handler into the content manager that create_window hands to the view.
Result<void> GtkShell::build() {
  // GTK starts with no arguments, so command-line options never reach it.
  int argc = 0;
  char** argv = nullptr;
  // The identifier names the program to the desktop (Wayland app id, the .desktop entry).
  g_set_prgname(settings_.identifier.c_str());
  if (!gtk_init_check(&argc, &argv)) return fail("cannot open the display");
  g_set_application_name(settings_.product_name.c_str());

  web_context_ = webkit_web_context_get_default();
  // One local page and no browsing: the smallest caches will do.
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // serve receives this shell as its data, so the shell must outlive any request the context can
  // still make.
  webkit_web_context_register_uri_scheme(web_context_, std::string(kAppScheme).c_str(),
                                         &GtkShell::serve, this, nullptr);
  if (settings_.automation) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started",
                     G_CALLBACK(&GtkShell::on_automation_started), this);
  }

  content_ = webkit_user_content_manager_new();
  // Each script is injected at document start, into the top frame only.
  for (const auto& script : settings_.scripts) {
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, user_script);
    webkit_user_script_unref(user_script);
  }
  // The signal detail names the handler, so on_message hears only messages posted to it.
  g_signal_connect(content_,
                   (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
                   G_CALLBACK(&GtkShell::on_message), this);
  // The with-reply form hands on_message a reply object that can be answered later; nullptr
  // selects the default script world.
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(
          content_, kHandlerName, nullptr))
    return fail("cannot register the page's message handler");
  return {};
}

// Blocks in gtk_main until end_loop or a destroyed window quits it, then returns the exit code and
// restart flag those calls left.
RunEnd GtkShell::run() {
  create_window();
  // setup runs once the window and its page load exist, before the loop starts.
  if (handlers_.setup) handlers_.setup();
  gtk_main();
  return RunEnd{.exit_code = exit_code_, .restart = restart_requested_};
}

}  // namespace

Result<std::unique_ptr<Window>> make_window(WindowSettings settings, WindowHandlers handlers) {
  auto window = std::make_unique<GtkShell>(std::move(settings), std::move(handlers));
  // Only a built shell is returned; when the build fails, the shell is destroyed here.
  if (auto built = window->build(); !built) return fail(built.error());
  return std::unique_ptr<Window>(std::move(window));
}

}  // namespace talvenix::platform
