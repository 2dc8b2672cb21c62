#pragma once

// One column of the screen read every 2 ms on a thread of its own, straight from the X
// server: a capture through a tool takes tens of milliseconds, longer than a flash.
#include <cstddef>
#include <stop_token>
#include <string>
#include <thread>

namespace vt::app_test {

class ColumnWatch {
  public:
    struct Seen {
        size_t samples = 0;
        size_t differing = 0;          // samples unlike the first
        std::string first_difference;  // when, where and what
    };

    // Starts watching the column at `x` from `top` down over `height` rows of the screen.
    ColumnWatch(int x, int top, int height);
    // Stops watching: what was seen.
    Seen stop();

  private:
    void watch(const std::stop_token& stop, int x, int top, int height);

    Seen seen_;
    std::jthread thread_;
};

}  // namespace vt::app_test
