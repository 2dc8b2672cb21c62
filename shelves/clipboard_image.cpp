/*
 * Saves the image on the clipboard as a PNG file in the capture folder and answers the command
 * with that file's path. The command wraps its responder in a shared pointer and asks the
 * clipboard for an image. When the clipboard answers, stash_image checks the result, finds the
 * capture folder, and encodes the pixels into an in-memory string with encode_png. It then writes
 * a new capture file. libpng sends its output through append_bytes and its errors through
 * report_png_error, which jumps back to encode_png's setjmp point.
 */
#include "shelves/clipboard_image.h"

#include <png.h>

#include <fmt/format.h>

#include "platform/app.h"
#include "platform/common/utf8.h"
#include "shelves/capture.h"

namespace vt {
namespace {

// libpng's write callback. The io pointer is the std::string given to png_set_write_fn, so each
// chunk of encoded bytes is appended to it in order.
void append_bytes(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<std::string*>(png_get_io_ptr(png));
    out->append(reinterpret_cast<const char*>(data), length);
}

// Keeps libpng's message in the string registered as the error pointer, then jumps to the setjmp
// in encode_png instead of returning to libpng.
void report_png_error(png_structp png, png_const_charp message) {
    auto* error = static_cast<std::string*>(png_get_error_ptr(png));
    *error = message;
    png_longjmp(png, 1);
}

}  // namespace

Result<std::string> encode_png(const RgbaImage& image) {
    // Rows must be tightly packed 4-byte RGBA: a 3×2 image needs exactly 24 bytes. The product is
    // taken in size_t so that width × height × 4 cannot wrap in 32 bits.
    if (image.width == 0 || image.height == 0 ||
        image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 4) {
        return fail(ErrorKind::invalid_input,
                    "the image has no pixels or the wrong number of them");
    }
    std::string out;
    std::string error;
    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, &error, report_png_error, nullptr);
    if (!png) {
        return fail(ErrorKind::other, "could not start the PNG encoder");
    }
    png_infop info = png_create_info_struct(png);
    // setjmp returns nonzero when report_png_error jumps back here. Both structs are then
    // destroyed, and `error` holds libpng's message if it sent one.
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return fail(ErrorKind::other, error.empty() ? "could not encode the PNG image" : error);
    }
    png_set_write_fn(png, &out, append_bytes, nullptr);
    // 8 bits per channel, RGBA, not interlaced, which matches the layout checked above.
    png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB_ALPHA,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (uint32_t row = 0; row < image.height; ++row) {
        // Each row starts width × 4 bytes after the previous one: row 1 of a 3-wide image starts
        // at byte 12.
        png_write_row(png, image.pixels.data() + static_cast<std::size_t>(row) * image.width * 4);
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

namespace {

// The clipboard's answer made into the command's: null when there is no image to stash.
Result<Json> stash_image(App& app, Result<RgbaImage> image) {
    // The clipboard first: no image means nothing is created, not even the folder.
    if (!image) {
        // An owner that never answered is told, not taken for an empty clipboard: the
        // user pasted and waited.
        if (image.error().kind == ErrorKind::timed_out) {
            // Any other clipboard failure falls through to null, the same answer as an empty
            // clipboard.
            return fail(image.error());
        }
        return Json(nullptr);
    }
    auto folder = capture_dir(app);
    if (!folder) {
        return fail(folder.error());
    }
    auto png = encode_png(*image);
    if (!png) {
        return fail(png.error());
    }
    auto path = write_new_capture_file(
        *folder, fmt::format("Clipboard-{}", app.clock().unix_millis()), "png", *png);
    if (!path) {
        return fail(path.error());
    }
    return Json(utf8_lossy(path->string()));
}

}  // namespace

void stash_clipboard_image_command(App& app, const Json&, Responder responder) {
    auto answer = std::make_shared<Responder>(std::move(responder));
    // The shared pointer lets the callback be copied while it still owns the one responder. `app`
    // is captured by reference, so it must outlive the request.
    app.clipboard().request_image([&app, answer](Result<RgbaImage> image) {
        auto stashed = stash_image(app, std::move(image));
        if (stashed) {
            answer->resolve(std::move(*stashed));
        } else {
            answer->reject(stashed.error().text);
        }
    });
}

}  // namespace vt
