// A window that takes every drop of files as done without ever asking for the files, as a
// desktop's bridge to another display server at times does: the drag's source hears of a
// drop made although nothing arrived.
//
//   vt-drop-target X Y LOG
//
// The window (300x300, titled "vt drop target") maps at (X, Y) and appends a line "dropped"
// to LOG at each drop. It runs until it is killed.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>

namespace {

const char* g_drop_log = nullptr;

gboolean accept_unread(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer) {
    gtk_drag_finish(context, TRUE, FALSE, time);
    if (FILE* log = std::fopen(g_drop_log, "a")) {
        std::fputs("dropped\n", log);
        std::fclose(log);
    }
    return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
    if (!gtk_init_check(&argc, &argv)) {
        g_printerr("vt-drop-target: no display\n");
        return 2;
    }
    if (argc != 4) {
        g_printerr("usage: vt-drop-target X Y LOG\n");
        return 2;
    }
    g_drop_log = argv[3];
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "vt drop target");
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_move(GTK_WINDOW(window), std::atoi(argv[1]), std::atoi(argv[2]));
    gtk_window_set_default_size(GTK_WINDOW(window), 300, 300);
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(window), box);
    // Motion answered by GTK from the offered types; the drop never reads them.
    gtk_drag_dest_set(box, GTK_DEST_DEFAULT_MOTION, nullptr, 0, GDK_ACTION_COPY);
    gtk_drag_dest_add_uri_targets(box);
    g_signal_connect(box, "drag-drop", G_CALLBACK(accept_unread), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
