// The reference for the window benchmark: a bare WebKitGTK 4.1 window, the program's window
// settings and a one-line page, nothing else (no scheme handler, no scripts, no commands). It
// writes CLOCK_MONOTONIC in nanoseconds at the page's load-finished to $TALVENIX_BENCH_LOAD_FILE.
// $TALVENIX_BENCH_PAGE_URI, when set, is loaded instead of the one-line page: the benchmark's
// second reference, the page files the program embeds, in the same bare window.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  const char* file = std::getenv("TALVENIX_BENCH_LOAD_FILE");
  if (!file || !*file) return;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  if (FILE* out = std::fopen(file, "w")) {
    std::fprintf(out, "%lld\n", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
    std::fclose(out);
  }
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Talvenix");
  gtk_window_set_default_size(GTK_WINDOW(window), 1240, 760);
  gtk_widget_set_size_request(window, 380, 480);

  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  const char* page = std::getenv("TALVENIX_BENCH_PAGE_URI");
  if (page && *page)
    webkit_web_view_load_uri(view, page);
  else
    webkit_web_view_load_html(view, "<p>Talvenix</p>", "about:blank");
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  gtk_main();
  return 0;
}
