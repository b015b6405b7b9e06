// The floor of the desktop program's start, memory and idle cost: a GTK
// window with a WebKitGTK web view showing a few lines of static HTML, with
// nothing else. It starts its web view the way kelvara-time does (the same
// environment for GTK and WebKit, software drawing, the same window size), so
// that what the benchmarks compare is the program's own share.
//
// With --script the page also runs one line of script that writes the local
// hour into it: the floor of any page that runs script and tells the time,
// which pays for WebKit's script engine in the web process (its heap, its
// interpreter's code, the local time zone's data) before any code of its own.
//
// It writes "the page has loaded" to its standard output once the page has
// loaded, with the time from its document's commit to its load, as the program
// writes it to its log; SIGUSR1 hides the window (as the program's close button sends it to
// the tray), SIGUSR2 shows it again; SIGTERM and SIGINT end it.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <optional>
#include <string>

#include "shell/gtk/desktop_environment.h"

namespace {

constexpr const char* kPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Floor</title></head>"
    "<body><h1>Floor</h1><p>A trivial page.</p></body></html>";
constexpr const char* kPageWithScript =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Floor</title></head>"
    "<body><h1>Floor</h1><p id=\"p\">A trivial page.</p>"
    "<script>document.getElementById(\"p\").textContent = \"A trivial page at \" + new Date().getHours();</script>"
    "</body></html>";

gint64 committed_at_us = 0;

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    if (event == WEBKIT_LOAD_COMMITTED) committed_at_us = g_get_monotonic_time();
    if (event != WEBKIT_LOAD_FINISHED) return;
    std::printf("the page has loaded, %.1f ms after its document was committed\n",
                static_cast<double>(g_get_monotonic_time() - committed_at_us) / 1000.0);
    std::fflush(stdout);
}

gboolean on_signal_show(gpointer window) {
    gtk_widget_show(GTK_WIDGET(window));
    return G_SOURCE_CONTINUE;
}

gboolean on_signal_hide(gpointer window) {
    gtk_widget_hide(GTK_WIDGET(window));
    return G_SOURCE_CONTINUE;
}

gboolean on_signal_quit(gpointer) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
    const bool with_script = argc > 1 && std::string(argv[1]) == "--script";
    gdk_set_allowed_backends("x11,*");
    const auto current = [](const char* name) -> std::optional<std::string> {
        const gchar* value = g_getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
    for (const auto& setting : kelvara::desktop_environment(current, kelvara::render_nodes()))
        g_setenv(setting.name.c_str(), setting.value.c_str(), TRUE);
    gtk_init(&argc, &argv);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 440, 700);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    WebKitSettings* settings = webkit_settings_new_with_settings(
        "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, "enable-page-cache", FALSE, nullptr);
    GtkWidget* view = webkit_web_view_new_with_settings(settings);
    g_object_unref(settings);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), with_script ? kPageWithScript : kPage, "about:blank");
    gtk_widget_show_all(window);

    g_unix_signal_add(SIGUSR1, on_signal_hide, window);
    g_unix_signal_add(SIGUSR2, on_signal_show, window);
    g_unix_signal_add(SIGTERM, on_signal_quit, nullptr);
    g_unix_signal_add(SIGINT, on_signal_quit, nullptr);
    gtk_main();
    return 0;
}
