// The baseline for the first-window benchmark: a bare WebKitGTK window of a shelf's size that
// loads a small page with some text, with the window role "bare-page" for the frame probe.
// It runs until it is killed.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

constexpr int kWidth = 400;
constexpr int kHeight = 500;
constexpr const char* kPage = R"html(<!doctype html>
<html><body style="font: 15px sans-serif; background: #f4f4f6; color: #222; margin: 16px">
<h3 style="color: #2a5db0">Shelf</h3>
<p>Drop files here. A line of text, <b>bold</b> and <i>italic</i>, so the first frame has
anti-aliased glyphs in many shades.</p>
<div style="width: 64px; height: 64px; border-radius: 12px; background: linear-gradient(#f80, #08f)"></div>
</body></html>)html";

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_role(GTK_WINDOW(window), "bare-page");
    gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
