/*
 * Reads one column of the root window every 2 ms on its own thread, counting the samples that
 * differ from the first one and describing the earliest difference. The constructor starts the
 * thread. `stop` ends it and hands back the tally; `seen_` is read only after the join.
 */
#include "tests/app/column_watch.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include <fmt/format.h>

namespace vt::app_test {

ColumnWatch::ColumnWatch(int x, int top, int height)
    : thread_([this, x, top, height](std::stop_token stop) { watch(stop, x, top, height); }) {}

ColumnWatch::Seen ColumnWatch::stop() {
    thread_.request_stop();
    if (thread_.joinable()) {
        thread_.join();
    }
    // Returned only after the join, so the watcher thread no longer writes `seen_`.
    return seen_;
}

void ColumnWatch::watch(const std::stop_token& stop, int x, int top, int height) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        // With no display, samples stays 0 and the text explains why.
        seen_.first_difference = "the display could not be opened";
        return;
    }
    const auto started = std::chrono::steady_clock::now();
    std::vector<unsigned long> first;
    std::vector<unsigned long> column(static_cast<size_t>(height));
    while (!stop.stop_requested()) {
        XImage* image = XGetImage(display, DefaultRootWindow(display), x, top, 1,
                                  static_cast<unsigned>(height), AllPlanes, ZPixmap);
        // A failed capture is skipped and not counted as a sample.
        if (image) {
            for (int y = 0; y < height; ++y) {
                // Keeps only the low 24 bits (RGB) so that any higher pixel bits never count as a
                // difference.
                column[static_cast<size_t>(y)] = XGetPixel(image, 0, y) & 0xffffff;
            }
            XDestroyImage(image);
            ++seen_.samples;
            if (first.empty()) {
                first = column;
            } else if (column != first) {
                ++seen_.differing;
                if (seen_.first_difference.empty()) {
                    // `row` is the first differing pixel in this sample; `was` is that pixel in
                    // the first sample. An offset of 5 with `top` 100 reports y 105.
                    auto [row, was] = std::ranges::mismatch(column, first);
                    seen_.first_difference =
                        fmt::format("after {} ms at y {}: {:06x} instead of {:06x}",
                                    std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - started)
                                        .count(),
                                    top + (row - column.begin()), *row, *was);
                }
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    XCloseDisplay(display);
}

}  // namespace vt::app_test
