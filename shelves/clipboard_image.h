#pragma once

#include <string>

#include "platform/json.h"
#include "platform/responder.h"
#include "platform/result.h"
#include "platform/services.h"

namespace vt {

class App;

// The image as an 8-bit RGBA PNG, or the encoder's text.
Result<std::string> encode_png(const RgbaImage& image);

// The `stash_clipboard_image` command: the clipboard image saved as
// "Clipboard-<ms>.png" in the capture folder; null when the clipboard holds no image, the
// clipboard's message when its owner did not answer in time. Started on the main thread,
// it answers when the clipboard has, without holding the loop meanwhile.
void stash_clipboard_image_command(App& app, const Json& args, Responder responder);

}  // namespace vt
