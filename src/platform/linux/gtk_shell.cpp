#include "platform/linux/gtk_shell.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/build_settings.hpp"
#include "base/tasks.hpp"
#include "platform/opener.hpp"
#include "update/updater.hpp"

namespace talvenix::window {

namespace {

constexpr const char* handler_name = "talvenix";
constexpr const char* main_label = "main";

// Runs f on the GTK main loop; at once when called there.
void on_main_loop(std::function<void()> f) {
  auto* heap = new std::function<void()>(std::move(f));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::string app_prefix() {
  return std::string(config::app_origin) + "/";
}

bool is_app_uri(const char* uri) {
  return uri && std::string_view(uri).starts_with(app_prefix());
}

// One answer to a page message. Answered once; an unanswered reply rejects when the last copy
// goes, so that the page's promise never hangs.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~PendingReply() {
    WebKitScriptMessageReply* reply = reply_;
    JSCContext* context = context_;
    bool answered = answered_.load();
    on_main_loop([reply, context, answered] {
      if (!answered) webkit_script_message_reply_return_error_message(reply, "no answer");
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  static void resolve(const std::shared_ptr<PendingReply>& self, std::string json_text) {
    if (self->answered_.exchange(true)) return;
    on_main_loop([self, text = std::move(json_text)] {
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

shell::CommandReply make_reply(std::shared_ptr<PendingReply> pending) {
  return shell::CommandReply{
      [pending](std::string json_text) { PendingReply::resolve(pending, std::move(json_text)); },
      [pending](std::string text) { PendingReply::reject(pending, std::move(text)); }};
}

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

// The path of the running executable, read at start: an update renames a new file over it.
std::string own_executable() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

struct GtkShell::Impl {
  GtkShell* host = nullptr;
  ShellOptions options;
  ShellHandlers handlers;
  config::AppContext context;
  std::string executable;

  WebKitWebContext* web_context = nullptr;
  WebKitUserContentManager* content = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;

  int exit_code = 0;
  bool restart_requested = false;
  bool closing_by_request = false;

  // Event listeners registered by the page (event name -> ids), main loop only.
  std::map<std::string, std::vector<std::uint64_t>> listeners;
  std::uint64_t next_listener = 1;
  std::chrono::steady_clock::time_point last_crash_reload{};

  // The updater's built-in commands keep what they found between calls.
  std::mutex update_mutex;
  std::optional<updater::Update> found_update;
  std::optional<std::string> downloaded_package;
  std::unique_ptr<platform::Opener> desktop;

  const config::WindowConfig& window_config() const { return context.windows.front(); }

  bool shows_app_origin() const { return view && is_app_uri(webkit_web_view_get_uri(view)); }

  // ---- page files ----------------------------------------------------------------------

  static void serve(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    const config::PageFile* file = nullptr;
    if (is_app_uri(uri) && path) file = config::find_page_file(self->context.page_files, path);
    std::string body;
    std::string type = "text/plain; charset=utf-8";
    int status = 200;
    if (!file) {
      status = 404;
      body = "Not Found";
    } else if (auto content = config::decompress(*file)) {
      body = std::move(*content);
      type = file->media_type;
    } else {
      status = 500;
      body = content.error().full();
    }
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status),
                                          status == 200   ? "OK"
                                          : status == 404 ? "Not Found"
                                                          : "Internal Server Error");
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    if (file && file->media_type.starts_with("text/html")) {
      std::string csp = config::content_security_policy_for(self->context.policy, *file);
      soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // ---- messages from the page --------------------------------------------------------

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    shell::CommandReply answer = make_reply(pending);
    pending.reset();
    if (!self->shows_app_origin()) {
      answer.reject("refused: the page is not the app's own");
      return TRUE;
    }
    if (!jsc_value_is_object(value)) {
      answer.reject("invalid message");
      return TRUE;
    }
    std::string command = property_string(value, "cmd");
    std::string args_text = property_string(value, "args");
    json::Value args = json::Value::parse(args_text, nullptr, false);
    if (args.is_discarded() || !args.is_object()) {
      answer.reject("invalid arguments: expected a JSON object");
      return TRUE;
    }
    if (command.starts_with("plugin:")) {
      self->builtin(command, args, std::move(answer));
    } else if (self->handlers.command) {
      self->handlers.command(command, args, std::move(answer));
    } else {
      answer.reject(fmt::format("command {} not found", command));
    }
    return TRUE;
  }

  // The built-in commands of the shell's features: "plugin:<feature>|<command>".
  void builtin(const std::string& name, const json::Value& args, shell::CommandReply reply) {
    const std::string_view rest = std::string_view(name).substr(7);
    const auto bar = rest.find('|');
    const std::string feature(rest.substr(0, bar));
    const std::string command(bar == std::string_view::npos ? "" : rest.substr(bar + 1));
    // Every page message comes from the one window's own pages (checked above).
    if (!config::is_permitted(context.permissions, main_label, true, feature, command)) {
      reply.reject(config::refusal_text(feature, command));
      return;
    }
    auto text_arg = [&](const char* key) -> std::optional<std::string> {
      auto it = args.find(key);
      if (it == args.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    auto missing = [&](const char* key) {
      reply.reject(
          fmt::format("invalid args `{}` for command `{}`: missing or not a string", key, command));
    };

    if (feature == "app") {
      const std::string& value = command == "version" ? context.identity.version
                                 : command == "name"  ? context.identity.product_name
                                                      : context.identity.identifier;
      reply.resolve(json::quote(value));
    } else if (feature == "event") {
      auto event = text_arg("event");
      if (!event) return missing("event");
      if (command == "listen") {
        std::uint64_t id = next_listener++;
        listeners[*event].push_back(id);
        reply.resolve(std::to_string(id));
      } else if (command == "unlisten") {
        auto it = args.find("id");
        if (it != args.end() && it->is_number_unsigned()) {
          auto& ids = listeners[*event];
          std::erase(ids, it->get<std::uint64_t>());
        }
        reply.resolve("null");
      } else {  // emit: to every listener of the page
        auto it = args.find("payload");
        deliver(*event, it == args.end() ? "null" : json::compact(*it));
        reply.resolve("null");
      }
    } else if (feature == "opener") {
      opener(command, args, std::move(reply));
    } else if (feature == "process") {
      if (command == "exit") {
        auto it = args.find("code");
        exit_code = it != args.end() && it->is_number_integer() ? it->get<int>() : 0;
        reply.resolve("null");
        end_loop();
      } else {
        reply.resolve("null");
        restart_requested = true;
        end_loop();
      }
    } else {
      update(command, std::move(reply));
    }
  }

  // check / download / install / download_and_install, on a task: they wait on the network.
  void update(const std::string& command, shell::CommandReply reply) {
    // An install obeys the same rule as the program's own install command.
    const bool installs = command == "install" || command == "download_and_install";
    if (installs && handlers.begin_install) {
      if (auto refused = handlers.begin_install()) {
        reply.reject(*refused);
        return;
      }
    }
    tasks::spawn([this, command, installs, reply = std::move(reply)] {
      struct EndInstall {
        Impl& impl;
        bool active;
        ~EndInstall() {
          if (active && impl.handlers.end_install) impl.handlers.end_install();
        }
      } end_install{*this, installs && static_cast<bool>(handlers.begin_install)};
      const json::Value& section = context.features["updater"];
      updater::Config cfg;
      cfg.endpoint = section["endpoints"][0].get<std::string>();
      cfg.pubkey = section["pubkey"].get<std::string>();
      cfg.allow_plain_http = build::dev_overrides_enabled();
      cfg.user_agent = build::user_agent();
      auto up = updater::Updater::create(std::move(cfg));
      if (!up) return reply.reject(up.error().full());
      std::lock_guard lock(update_mutex);
      if (command == "check") {
        auto found = up->check(context.identity.version);
        if (!found) return reply.reject(found.error().full());
        found_update = *found;
        downloaded_package.reset();
        if (!*found) return reply.resolve("null");
        json::Value out = json::Value::object();
        out["version"] = (*found)->version;
        out["notes"] = (*found)->notes;
        out["pub_date"] = (*found)->pub_date;
        return reply.resolve(json::compact(out));
      }
      if (!found_update) return reply.reject("no update was found by a check");
      if (command == "download" || command == "download_and_install") {
        auto package = up->download(*found_update);
        if (!package) return reply.reject(package.error().full());
        downloaded_package = std::move(*package);
        if (command == "download") return reply.resolve("null");
      }
      if (!downloaded_package) return reply.reject("no update was downloaded");
      if (auto done = up->install(*found_update, *downloaded_package); !done)
        return reply.reject(done.error().full());
      downloaded_package.reset();
      reply.resolve("null");
    });
  }

  void opener(const std::string& command, const json::Value& args, shell::CommandReply reply) {
    auto it = args.find(command == "open_url" ? "url" : "path");
    if (it == args.end() || !it->is_string()) {
      reply.reject(fmt::format("invalid args for command `{}`: missing or not a string", command));
      return;
    }
    const std::string target = it->get<std::string>();
    if (command == "open_url" && !config::url_in_opener_scope(context.permissions, target)) {
      reply.reject(fmt::format("not allowed to open url {}", target));
      return;
    }
    if (!desktop) desktop = platform::system_opener();
    auto done = command == "open_url" ? desktop->open_url(target) : desktop->show_item(target);
    if (done) {
      reply.resolve("null");
    } else {
      reply.reject(done.error().full());
    }
  }

  // ---- events to the page ------------------------------------------------------------

  void deliver(const std::string& event, const std::string& payload) {
    if (!shows_app_origin()) return;
    std::string script = fmt::format("window.__talvenix_dispatch({}, {});", json::quote(event),
                                     json::quote(payload));
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  // ---- the window --------------------------------------------------------------------

  void end_loop() {
    closing_by_request = true;
    if (window) {
      gtk_widget_destroy(window);  // "destroy" ends the loop
    } else {
      gtk_main_quit();
    }
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (!self->handlers.close) return FALSE;
    return self->handlers.close(self->window_config().label) ? FALSE : TRUE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->window = nullptr;
    self->view = nullptr;
    gtk_main_quit();
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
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
    auto* self = static_cast<Impl*>(data);
    std::fprintf(stderr, "Talvenix: the page's process ended (%s)\n",
                 reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                 : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "out of memory"
                                                                      : "ended");
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    // Load the page again, but not in a loop if it keeps failing at once.
    auto now = std::chrono::steady_clock::now();
    if (now - self->last_crash_reload < std::chrono::seconds(5)) return;
    self->last_crash_reload = now;
    self->listeners.clear();
    webkit_web_view_load_uri(view, self->start_uri().c_str());
  }

  static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<Impl*>(data)->view;
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer data) {
    auto* self = static_cast<Impl*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, self->context.identity.product_name.c_str());
    if (auto v = updater::parse_version(self->context.identity.version))
      webkit_application_info_set_version(info, static_cast<guint64>(v->major),
                                          static_cast<guint64>(v->minor),
                                          static_cast<guint64>(v->patch));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), self);
  }

  std::string start_uri() const { return app_prefix() + window_config().url; }

  // Development builds can tell a benchmark when the page has loaded: the monotonic clock in
  // nanoseconds, written once to the file TALVENIX_BENCH_LOAD_FILE names.
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    static bool reported = false;
    if (event != WEBKIT_LOAD_FINISHED || reported || !build::dev_overrides_enabled()) return;
    reported = true;
    const char* file = std::getenv("TALVENIX_BENCH_LOAD_FILE");
    if (!file || !*file) return;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (FILE* out = std::fopen(file, "w")) {
      std::fprintf(out, "%lld\n", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
      std::fclose(out);
    }
  }

  void create_window() {
    const config::WindowConfig& cfg = window_config();
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), cfg.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), cfg.width, cfg.height);
    gtk_widget_set_size_request(window, cfg.min_width, cfg.min_height);
    gtk_window_set_resizable(GTK_WINDOW(window), cfg.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window), cfg.decorations);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_NONE);
    gtk_window_set_role(GTK_WINDOW(window), cfg.label.c_str());
    if (const auto& icon = context.default_window_icon) {
      GdkPixbuf* pixbuf =
          gdk_pixbuf_new_from_data(icon->rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon->width,
                                   icon->height, icon->width * 4, nullptr, nullptr);
      gtk_window_set_icon(GTK_WINDOW(window), pixbuf);
      g_object_unref(pixbuf);
    }

    view = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", content,
        "is-controlled-by-automation", options.automation ? TRUE : FALSE, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, build::dev_overrides_enabled());
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // A small static page gains nothing from accelerated compositing, and its GL context costs
    // about a third of the program's memory.
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view, "create", G_CALLBACK(on_create), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);

    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);

    webkit_web_view_load_uri(view, start_uri().c_str());
    gtk_widget_show_all(window);
    if (cfg.focus) gtk_window_present(GTK_WINDOW(window));
  }
};

GtkShell::GtkShell(ShellOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->host = this;
  impl_->options = std::move(options);
  impl_->executable = own_executable();
}

GtkShell::~GtkShell() {
  if (impl_->content) g_object_unref(impl_->content);
}

void GtkShell::set_handlers(ShellHandlers handlers) {
  impl_->handlers = std::move(handlers);
}

Result<void> GtkShell::build(config::AppContext context) {
  if (context.windows.empty()) return fail("the configuration has no window");
  impl_->context = std::move(context);
  int argc = 0;
  char** argv = nullptr;
  // The identifier names the program to the desktop (Wayland app id, the .desktop entry).
  g_set_prgname(impl_->context.identity.identifier.c_str());
  if (!gtk_init_check(&argc, &argv)) return fail("cannot open the display");
  g_set_application_name(impl_->context.identity.product_name.c_str());

  impl_->web_context = webkit_web_context_get_default();
  // One local page and no browsing: the smallest caches will do.
  webkit_web_context_set_cache_model(impl_->web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(impl_->web_context,
                                         std::string(config::app_scheme).c_str(), &Impl::serve,
                                         impl_.get(), nullptr);
  if (impl_->options.automation) {
    webkit_web_context_set_automation_allowed(impl_->web_context, TRUE);
    g_signal_connect(impl_->web_context, "automation-started",
                     G_CALLBACK(&Impl::on_automation_started), impl_.get());
  }

  impl_->content = webkit_user_content_manager_new();
  for (const auto& script : impl_->context.scripts) {
    WebKitUserScript* user_script =
        webkit_user_script_new(script.source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(impl_->content, user_script);
    webkit_user_script_unref(user_script);
  }
  g_signal_connect(impl_->content,
                   (std::string("script-message-with-reply-received::") + handler_name).c_str(),
                   G_CALLBACK(&Impl::on_message), impl_.get());
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(
          impl_->content, handler_name, nullptr))
    return fail("cannot register the page's message handler");
  return {};
}

int GtkShell::run() {
  impl_->create_window();
  if (impl_->handlers.setup) impl_->handlers.setup();
  gtk_main();
  if (impl_->restart_requested) {
    std::vector<char*> args;
    for (auto& a : impl_->options.argv)
      args.push_back(a.data());
    args.push_back(nullptr);
    std::fflush(nullptr);
    execv(impl_->executable.c_str(), args.data());
    std::fprintf(stderr, "Talvenix: restart failed\n");
    return 1;
  }
  return impl_->exit_code;
}

void GtkShell::emit(std::string_view event, std::string_view payload_json) {
  on_main_loop([impl = impl_.get(), e = std::string(event), p = std::string(payload_json)] {
    impl->deliver(e, p);
  });
}

void GtkShell::focus_main_window() {
  on_main_loop([impl = impl_.get()] {
    if (impl->window) gtk_window_present(GTK_WINDOW(impl->window));
  });
}

void GtkShell::restart() {
  on_main_loop([impl = impl_.get()] {
    impl->restart_requested = true;
    impl->end_loop();
  });
}

}  // namespace talvenix::window
