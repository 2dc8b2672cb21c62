// Watches the X screen for a top-level window with a given WM_WINDOW_ROLE and reports, as
// one JSON line on standard output, when it first became viewable, when it first showed a
// dark frame, when it first showed a drawn page and how many dark frames came before that.
// Times are CLOCK_MONOTONIC nanoseconds, the clock Python's time.monotonic_ns() reads, so a
// caller can subtract the moment it started the program or asked for the window.
//
//   vt_frame_probe ROLE [TIMEOUT_MS]
//
// With --change it watches a rectangle of the screen instead and reports when more than
// PIXELS of its pixels first differ from what it showed at the start ({"changed": ns}), a
// few milliseconds after the screen changed, where a screen capture by a tool takes hundreds.
//
//   vt_frame_probe --change X Y WIDTH HEIGHT PIXELS [TIMEOUT_MS]
//
// "ready" is printed once the probe is connected and polling; the caller acts after it.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <unordered_set>

namespace {

// A drawn page shows text and icons: many colours, as the application tests count them.
constexpr std::size_t kDrawnColours = 16;
// Every sampled pixel below this brightness (0-255) makes a frame count as a dark box.
constexpr int kDarkLevel = 40;
constexpr int kSampleStep = 3;
constexpr long kPollNanoseconds = 3'000'000;

// Windows come and go while the probe looks at them; a request about one that is gone is
// answered with an error, which the default handler would make fatal.
int ignore_error(Display*, XErrorEvent*) {
    return 0;
}

int64_t now_ns() {
    timespec at{};
    clock_gettime(CLOCK_MONOTONIC, &at);
    return int64_t{at.tv_sec} * 1'000'000'000 + at.tv_nsec;
}

std::optional<std::string> role_of(Display* display, Window window, Atom role_atom) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, role_atom, 0, 256, False, XA_STRING, &type, &format,
                           &count, &after, &data) != Success ||
        data == nullptr) {
        return std::nullopt;
    }
    std::string role(reinterpret_cast<char*>(data), count);
    XFree(data);
    return role;
}

Window find_window(Display* display, const std::string& wanted, Atom role_atom) {
    Window root_return = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children,
                    &count)) {
        return 0;
    }
    Window found = 0;
    for (unsigned i = 0; i < count && found == 0; ++i) {
        if (role_of(display, children[i], role_atom) == wanted) {
            found = children[i];
        }
    }
    if (children != nullptr) {
        XFree(children);
    }
    return found;
}

struct Frame {
    bool dark = false;
    bool drawn = false;
};

// Reads the window's area from the root window, as the screen shows it.
std::optional<Frame> look_at(Display* display, Window window) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable) {
        return std::nullopt;
    }
    int x = 0;
    int y = 0;
    Window child = 0;
    XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
    int width = attributes.width;
    int height = attributes.height;
    int screen_width = DisplayWidth(display, DefaultScreen(display));
    int screen_height = DisplayHeight(display, DefaultScreen(display));
    if (x < 0 || y < 0 || x + width > screen_width || y + height > screen_height || width <= 0 ||
        height <= 0) {
        return std::nullopt;
    }
    XImage* image =
        XGetImage(display, DefaultRootWindow(display), x, y, width, height, AllPlanes, ZPixmap);
    if (image == nullptr) {
        return std::nullopt;
    }
    Frame frame;
    frame.dark = true;
    std::unordered_set<unsigned long> colours;
    for (int row = 0; row < height; row += kSampleStep) {
        for (int column = 0; column < width; column += kSampleStep) {
            unsigned long pixel = XGetPixel(image, column, row);
            if (colours.size() < kDrawnColours) {
                colours.insert(pixel);
            }
            int brightest =
                std::max({static_cast<int>((pixel >> 16) & 0xff),
                          static_cast<int>((pixel >> 8) & 0xff), static_cast<int>(pixel & 0xff)});
            if (brightest >= kDarkLevel) {
                frame.dark = false;
            }
        }
    }
    XDestroyImage(image);
    frame.drawn = colours.size() >= kDrawnColours;
    return frame;
}

std::string json_time(std::optional<int64_t> at) {
    return at ? std::to_string(*at) : std::string("null");
}

struct Area {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

XImage* capture(Display* display, const Area& area) {
    return XGetImage(display, DefaultRootWindow(display), area.x, area.y, area.width, area.height,
                     AllPlanes, ZPixmap);
}

int watch_change(Display* display, const Area& area, long pixels, int64_t timeout_ns) {
    XImage* at_rest = capture(display, area);
    if (at_rest == nullptr) {
        std::fprintf(stderr, "vt_frame_probe: cannot read the screen there\n");
        return 2;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    int64_t deadline = now_ns() + timeout_ns;
    std::optional<int64_t> changed;
    while (!changed && now_ns() < deadline) {
        if (XImage* now = capture(display, area)) {
            int64_t at = now_ns();
            long differing = 0;
            for (int row = 0; row < area.height; ++row) {
                for (int column = 0; column < area.width; ++column) {
                    differing += XGetPixel(now, column, row) != XGetPixel(at_rest, column, row);
                }
            }
            XDestroyImage(now);
            if (differing > pixels) {
                changed = at;
            }
        }
        timespec pause{0, kPollNanoseconds};
        nanosleep(&pause, nullptr);
    }
    XDestroyImage(at_rest);
    std::printf("{\"changed\": %s}\n", json_time(changed).c_str());
    return changed ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const bool change = argc >= 7 && std::string(argv[1]) == "--change";
    if (argc < 2 || (std::string(argv[1]) == "--change" && !change)) {
        std::fprintf(stderr,
                     "usage: vt_frame_probe ROLE [TIMEOUT_MS]\n"
                     "       vt_frame_probe --change X Y WIDTH HEIGHT PIXELS [TIMEOUT_MS]\n");
        return 2;
    }
    if (change) {
        Display* display = XOpenDisplay(nullptr);
        if (display == nullptr) {
            std::fprintf(stderr, "vt_frame_probe: cannot open the X display\n");
            return 2;
        }
        Area area{std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5])};
        int64_t timeout_ns = (argc > 7 ? std::atoll(argv[7]) : 20000) * int64_t{1'000'000};
        int status = watch_change(display, area, std::atol(argv[6]), timeout_ns);
        XCloseDisplay(display);
        return status;
    }
    std::string wanted = argv[1];
    int64_t timeout_ns = (argc > 2 ? std::atoll(argv[2]) : 30000) * int64_t{1'000'000};
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "vt_frame_probe: cannot open the X display\n");
        return 2;
    }
    XSetErrorHandler(ignore_error);
    Atom role_atom = XInternAtom(display, "WM_WINDOW_ROLE", False);
    std::printf("ready\n");
    std::fflush(stdout);

    int64_t deadline = now_ns() + timeout_ns;
    Window window = 0;
    std::optional<int64_t> viewable;
    std::optional<int64_t> first_dark;
    std::optional<int64_t> last_dark;
    std::optional<int64_t> drawn;
    int frames = 0;
    int dark_frames = 0;
    while (!drawn && now_ns() < deadline) {
        if (window == 0) {
            window = find_window(display, wanted, role_atom);
        }
        if (window != 0) {
            if (auto frame = look_at(display, window)) {
                int64_t at = now_ns();
                ++frames;
                if (!viewable) {
                    viewable = at;
                }
                if (frame->dark) {
                    ++dark_frames;
                    last_dark = at;
                    if (!first_dark) {
                        first_dark = at;
                    }
                }
                if (frame->drawn) {
                    drawn = at;
                }
            }
        }
        timespec pause{0, kPollNanoseconds};
        nanosleep(&pause, nullptr);
    }
    std::printf(
        "{\"viewable\": %s, \"first_dark\": %s, \"last_dark\": %s, \"drawn\": %s, "
        "\"frames\": %d, \"dark_frames\": %d}\n",
        json_time(viewable).c_str(), json_time(first_dark).c_str(), json_time(last_dark).c_str(),
        json_time(drawn).c_str(), frames, dark_frames);
    XCloseDisplay(display);
    return drawn ? 0 : 1;
}
