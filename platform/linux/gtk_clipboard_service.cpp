/*
 * Reads images and text from the CLIPBOARD selection and writes text to it, with every toolkit
 * call made on the GTK main thread through the desktop's run_on_main_thread. Each lambda captures
 * its locals by reference and fills an optional result, which is read only after
 * run_on_main_thread has returned successfully. A failure to run the work is returned ahead of
 * that result. Images leave as tightly packed 8-bit RGBA.
 */
#include "platform/linux/gtk_clipboard_service.h"

#include <gtk/gtk.h>

#include <optional>

#include "platform/linux/linux_desktop.h"

namespace vt::linux_backend {

namespace {

// Copies the first three bytes of each source pixel, then the alpha byte or 255 when there is
// none. For example, a 2x1 RGB pixbuf with rowstride 8 reads pixel 1 at byte 3 and writes it to
// bytes 4..7 with alpha 255.
RgbaImage to_rgba(GdkPixbuf* pixbuf) {
    RgbaImage image;
    image.width = static_cast<uint32_t>(gdk_pixbuf_get_width(pixbuf));
    image.height = static_cast<uint32_t>(gdk_pixbuf_get_height(pixbuf));
    int channels = gdk_pixbuf_get_n_channels(pixbuf);
    bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
    int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    // The size is computed in size_t so that width*height*4 does not wrap in 32 bits for large
    // images.
    image.pixels.resize(static_cast<size_t>(image.width) * image.height * 4);
    for (uint32_t y = 0; y < image.height; ++y) {
        // Rows may be padded past width*channels, so each row starts at y*stride rather than at
        // y*width*channels.
        const guchar* row = pixels + static_cast<size_t>(y) * stride;
        for (uint32_t x = 0; x < image.width; ++x) {
            const guchar* source = row + static_cast<size_t>(x) * channels;
            uint8_t* target = &image.pixels[(static_cast<size_t>(y) * image.width + x) * 4];
            target[0] = source[0];
            target[1] = source[1];
            target[2] = source[2];
            target[3] = alpha ? source[3] : 255;
        }
    }
    return image;
}

}  // namespace

Result<RgbaImage> GtkClipboardService::read_image() {
    std::optional<Result<RgbaImage>> result;
    auto ran = desktop_.run_on_main_thread([&] {
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        // The wait call returns a new reference, which is released below on both the success and
        // the format-failure path.
        GdkPixbuf* pixbuf = gtk_clipboard_wait_for_image(clipboard);
        if (!pixbuf) {
            result = fail("the clipboard holds no image");
            return;
        }
        // Only 8-bit RGB is accepted, because to_rgba copies raw bytes and assumes one byte per
        // sample.
        if (gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 ||
            gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB) {
            result = fail("the clipboard image has an unsupported pixel format");
        } else {
            result = to_rgba(pixbuf);
        }
        g_object_unref(pixbuf);
    });
    // When the work did not run, the optional was never filled, so the error must be returned
    // before it is dereferenced.
    if (!ran) {
        return fail(ran.error());
    }
    return std::move(*result);
}

Result<std::string> GtkClipboardService::read_text() {
    std::optional<Result<std::string>> result;
    auto ran = desktop_.run_on_main_thread([&] {
        // The returned string is newly allocated by GTK and freed with g_free once it has been
        // copied.
        gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
        if (!text) {
            result = fail("the clipboard holds no text");
            return;
        }
        result = std::string(text);
        g_free(text);
    });
    if (!ran) {
        return fail(ran.error());
    }
    return std::move(*result);
}

Status GtkClipboardService::write_text(const std::string& text) {
    return desktop_.run_on_main_thread([&] {
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
        gtk_clipboard_store(clipboard);  // a clipboard manager keeps it after we exit
    });
}

}  // namespace vt::linux_backend
