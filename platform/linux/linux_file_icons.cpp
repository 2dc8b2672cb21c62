/*
 * Renders the icon-theme icon for a file's type at a given square size and returns it as PNG
 * bytes. The type comes from a fast content-type query, falling back to a guess from the name
 * alone. The icon is looked up in the default theme at a forced size, then through a fixed list of
 * generic names, and the first found is loaded and encoded as PNG.
 */
#include "platform/linux/linux_file_icons.h"

#include <gtk/gtk.h>

#include <fmt/format.h>

#include "platform/linux/glib_error.h"

namespace vt::linux_backend {

Result<std::string> LinuxFileIcons::render_png(const std::string& path, uint32_t size) {
    // Only sizes from 1 to 1024 pixels are accepted, which also keeps the cast to int below in
    // range.
    if (size == 0 || size > 1024) {
        return fail(ErrorKind::unsupported, fmt::format("unsupported icon size {}", size));
    }
    // The type comes from the name and the file's kind alone: reading the content to
    // guess it would open the user's file on the main thread, where a FIFO or a stalled
    // mount holds every window (and icons are cached by extension anyway).
    GIcon* icon = nullptr;
    GFile* file = g_file_new_for_path(path.c_str());
    if (GFileInfo* info = g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_FAST_CONTENT_TYPE,
                                            G_FILE_QUERY_INFO_NONE, nullptr, nullptr)) {
        if (const char* type = g_file_info_get_attribute_string(
                info, G_FILE_ATTRIBUTE_STANDARD_FAST_CONTENT_TYPE)) {
            icon = g_content_type_get_icon(type);
        }
        g_object_unref(info);
    }
    g_object_unref(file);
    // There is no icon yet when the query failed, for example for a file that does not exist. The
    // type is then guessed from the name only, so its extension still decides the icon.
    if (!icon) {
        gchar* type = g_content_type_guess(path.c_str(), nullptr, 0, nullptr);
        icon = g_content_type_get_icon(type);
        g_free(type);
    }
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    int pixels = static_cast<int>(size);
    GtkIconInfo* info =
        icon ? gtk_icon_theme_lookup_by_gicon(theme, icon, pixels, GTK_ICON_LOOKUP_FORCE_SIZE)
             : nullptr;
    if (icon) {
        g_object_unref(icon);
    }
    // Tried in order only while nothing has been found; the loop stops at the first name that
    // resolves.
    for (const char* fallback : {"text-x-generic", "application-x-generic", "image-missing"}) {
        if (info)
            break;
        info = gtk_icon_theme_lookup_icon(theme, fallback, pixels, GTK_ICON_LOOKUP_FORCE_SIZE);
    }
    if (!info) {
        return fail(ErrorKind::not_found, fmt::format("no icon found for {}", path));
    }
    GError* error = nullptr;
    // Because of FORCE_SIZE in the lookups above, the loaded image has the requested size even
    // when the theme holds only other sizes.
    GdkPixbuf* pixbuf = gtk_icon_info_load_icon(info, &error);
    g_object_unref(info);
    if (!pixbuf) {
        return fail(ErrorKind::other, take_error(error, "could not load the icon"));
    }
    gchar* buffer = nullptr;
    gsize length = 0;
    bool saved = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &length, "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
        return fail(ErrorKind::other, take_error(error, "could not encode the icon"));
    }
    std::string png(buffer, length);
    g_free(buffer);
    return png;
}

}  // namespace vt::linux_backend
