// A small window another application's files can be dragged from: it offers the paths on
// its command line as text/uri-list, the way a file manager does.
//
//   vt-drag-source X Y PATH...
//
// The window (120x120, titled "vt drag source") maps at (X, Y); pressing button 1 inside it
// and moving the pointer starts the drag. It runs until it is killed.
#include <gtk/gtk.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::vector<std::string> g_paths;

void give_uris(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
    std::vector<gchar*> uris;
    for (const auto& path : g_paths) {
        uris.push_back(g_filename_to_uri(path.c_str(), nullptr, nullptr));
    }
    uris.push_back(nullptr);
    gtk_selection_data_set_uris(data, uris.data());
    for (gchar* uri : uris) {
        g_free(uri);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (!gtk_init_check(&argc, &argv)) {
        g_printerr("vt-drag-source: no display\n");
        return 2;
    }
    if (argc < 4) {
        g_printerr("usage: vt-drag-source X Y PATH...\n");
        return 2;
    }
    for (int index = 3; index < argc; ++index) {
        g_paths.emplace_back(argv[index]);
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "vt drag source");
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_move(GTK_WINDOW(window), std::atoi(argv[1]), std::atoi(argv[2]));
    gtk_window_set_default_size(GTK_WINDOW(window), 120, 120);
    // An event box: a plain window has no input of its own to start a drag from.
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(window), box);
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, nullptr, 0, GDK_ACTION_COPY);
    gtk_drag_source_add_uri_targets(box);
    g_signal_connect(box, "drag-data-get", G_CALLBACK(give_uris), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
