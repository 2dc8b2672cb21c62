#include "platform/linux/linux_clipboard.h"

#include <gtk/gtk.h>

#include <functional>
#include <memory>

#include "platform/linux/linux_desktop.h"

namespace vt::linux_backend {

namespace {

RgbaImage to_rgba(GdkPixbuf* pixbuf) {
    RgbaImage image;
    image.width = static_cast<uint32_t>(gdk_pixbuf_get_width(pixbuf));
    image.height = static_cast<uint32_t>(gdk_pixbuf_get_height(pixbuf));
    int channels = gdk_pixbuf_get_n_channels(pixbuf);
    bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
    int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    image.pixels.resize(static_cast<size_t>(image.width) * image.height * 4);
    for (uint32_t y = 0; y < image.height; ++y) {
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

// One read in flight. The toolkit's callback and the time limit both hold it: whichever
// comes first answers, and the toolkit's late callback (it gives up by itself only after
// about 30 s) finds the read answered and only lets go of it.
template <class T>
struct PendingRead {
    std::function<void(Result<T>)> done;
    guint time_limit = 0;
    bool answered = false;

    void answer(Result<T> result) {
        if (answered) {
            return;
        }
        answered = true;
        if (time_limit) {
            g_source_remove(time_limit);
            time_limit = 0;
        }
        auto finish = std::move(done);
        finish(std::move(result));
    }
};

template <class T>
using PendingHandle = std::shared_ptr<PendingRead<T>>;

template <class T>
gboolean on_time_limit(gpointer data) {
    auto& read = *static_cast<PendingHandle<T>*>(data);
    read->time_limit = 0;  // this source ends as the callback returns
    read->answer(fail(ErrorKind::timed_out, kClipboardOwnerSilent));
    return G_SOURCE_REMOVE;
}

template <class T>
void release_handle(gpointer data) {
    delete static_cast<PendingHandle<T>*>(data);
}

// Arms the time limit; the returned handle is for the toolkit's callback to release.
template <class T>
PendingHandle<T>* start_read(std::function<void(Result<T>)> done) {
    auto read = std::make_shared<PendingRead<T>>();
    read->done = std::move(done);
    read->time_limit =
        g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(kClipboardAnswerLimit.count()),
                           &on_time_limit<T>, new PendingHandle<T>(read), &release_handle<T>);
    return new PendingHandle<T>(read);
}

void on_image(GtkClipboard*, GdkPixbuf* pixbuf, gpointer data) {
    std::unique_ptr<PendingHandle<RgbaImage>> read(static_cast<PendingHandle<RgbaImage>*>(data));
    if (!pixbuf) {
        (*read)->answer(fail(ErrorKind::not_found, "the clipboard holds no image"));
    } else if (gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 ||
               gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB) {
        (*read)->answer(
            fail(ErrorKind::unsupported, "the clipboard image has an unsupported pixel format"));
    } else {
        (*read)->answer(to_rgba(pixbuf));  // the pixbuf stays the toolkit's
    }
}

void on_text(GtkClipboard*, const gchar* text, gpointer data) {
    std::unique_ptr<PendingHandle<std::string>> read(
        static_cast<PendingHandle<std::string>*>(data));
    if (!text) {
        (*read)->answer(fail(ErrorKind::not_found, "the clipboard holds no text"));
    } else {
        (*read)->answer(std::string(text));
    }
}

// Runs the work now on the main thread, or queues it there from any other.
Status on_main_thread(LinuxDesktop& desktop, std::function<void()> work) {
    if (desktop.is_main_thread()) {
        work();
        return {};
    }
    return desktop.post_to_main_thread(std::move(work));
}

}  // namespace

// Both reads start on the main thread and return at once; the answer arrives from the
// toolkit's callback or the time limit, never from a loop run inside the call.
void LinuxClipboard::request_image(ClipboardImageAnswer done) {
    auto shared_done = std::make_shared<ClipboardImageAnswer>(std::move(done));
    auto posted = on_main_thread(desktop_, [shared_done] {
        gtk_clipboard_request_image(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), on_image,
                                    start_read<RgbaImage>(std::move(*shared_done)));
    });
    if (!posted) {
        (*shared_done)(fail(posted.error()));
    }
}

void LinuxClipboard::request_text(ClipboardTextAnswer done) {
    auto shared_done = std::make_shared<ClipboardTextAnswer>(std::move(done));
    auto posted = on_main_thread(desktop_, [shared_done] {
        gtk_clipboard_request_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), on_text,
                                   start_read<std::string>(std::move(*shared_done)));
    });
    if (!posted) {
        (*shared_done)(fail(posted.error()));
    }
}

Status LinuxClipboard::write_text(const std::string& text) {
    return desktop_.run_on_main_thread([&] {
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        // Not handed to a clipboard manager here: that hand-over runs a nested loop of up
        // to 10 s. The loop's end does it once (LinuxDesktop::run).
        gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    });
}

}  // namespace vt::linux_backend
