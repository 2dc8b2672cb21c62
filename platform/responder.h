#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/json.h"

namespace vt {

// The one answer of a page command: a JSON result or an error message. Move-only; the
// first answer wins, later ones are dropped. A responder dropped without an answer
// rejects with a fixed text, so a page never waits forever.
class Responder {
  public:
    using Sink = std::function<void(bool ok, Json value)>;

    Responder() = default;
    explicit Responder(Sink sink) : sink_(std::make_unique<Sink>(std::move(sink))) {}
    Responder(Responder&&) noexcept = default;
    Responder& operator=(Responder&& other) noexcept {
        if (this != &other) {
            drop();
            sink_ = std::move(other.sink_);
        }
        return *this;
    }
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;
    ~Responder() { drop(); }

    void resolve(Json value) { answer(true, std::move(value)); }
    void reject(std::string message) { answer(false, Json(std::move(message))); }
    bool answered() const { return !sink_; }

  private:
    void answer(bool ok, Json value) {
        if (!sink_) {
            return;
        }
        auto sink = std::move(sink_);
        (*sink)(ok, std::move(value));
    }
    void drop() {
        if (sink_) {
            reject("the command ended without an answer");
        }
    }
    std::unique_ptr<Sink> sink_;
};

// One page command as the bridge hands it to the application's command handler.
struct CommandCall {
    std::string name;
    Json args;           // the JSON object of named arguments (anything else fails decoding)
    std::string window;  // the calling window's label
    Responder responder;
};

}  // namespace vt
