// The headless driver: the real application core on the headless backend, for
// integration tests. One JSON object per line on standard input (requests) and on
// standard output (answers and events); see the README's "Headless driver".
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/app_main.h"
#include "config/app_config.h"
#include "core/app_state.h"
#include "core/windows.h"
#include "platform/headless/driver_request.h"
#include "platform/headless/headless_platform.h"
#include "platform/page_contract.h"

namespace {

using vt::Json;

struct DriverOptions {
    std::optional<std::filesystem::path> data_dir;
    std::optional<std::filesystem::path> temp_dir;
    // The test answers the exit handshake itself instead of the driver's windows.
    bool manual_handshake = false;
};

std::mutex output_mutex;

// Answers of task commands not yet printed. The exit waits a moment for them: a zip job the
// exit stopped answers just after the loop has ended.
constexpr auto kOwedAnswersWait = std::chrono::seconds(3);
std::mutex owed_mutex;
std::condition_variable owed_changed;
int owed_answers = 0;

void wait_for_owed_answers() {
    std::unique_lock lock(owed_mutex);
    (void)owed_changed.wait_for(lock, kOwedAnswersWait, [] { return owed_answers == 0; });
}

void print_line(const Json& line) {
    std::lock_guard lock(output_mutex);
    std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void print_answer(const Json& id, const vt::CommandAnswer& answer) {
    Json line = Json::object();
    line["id"] = id;
    line[answer.first ? "ok" : "error"] = answer.second;
    print_line(line);
}

// Answers the exit handshake as the pages do: every shelf reports ready and saves when
// asked, a settings window finishes with the phase's action.
void answer_handshake(vt::App& app, vt::HeadlessDesktop& desktop, const vt::EmittedEvent& event) {
    const Json generation = event.payload.is_object() && event.payload.contains("generation")
                                ? event.payload["generation"]
                                : Json(nullptr);
    auto send = [&desktop](std::string label, std::string command, Json args) {
        // Never from inside the listener: the command sends events of its own.
        (void)desktop.post_to_main_thread([&desktop, label, command, args] {
            (void)desktop.deliver_command(label, command, args);
        });
    };
    if (event.event == vt::kLifecycleStartingEvent) {
        for (const std::string& label : vt::collect_shelf_windows(app)) {
            send(label, "shelf_ready", Json{{"label", label}});
        }
        if (desktop.has_window(vt::kSettingsLabel)) {
            send(vt::kSettingsLabel, "settings_ready", Json::object());
        }
    } else if (event.event == vt::kRequestShelfFlushEvent && event.window) {
        send(*event.window, "finish_shelf_flush",
             Json{{"label", *event.window}, {"generation", generation}});
    } else if (event.event == vt::kRequestQuitEvent ||
               event.event == vt::kRequestUpdateInstallEvent) {
        const char* action = event.event == vt::kRequestQuitEvent ? "quit" : "install";
        send(vt::kSettingsLabel, "finish_settings",
             Json{{"action", action}, {"generation", generation}});
    }
}

Json tray_json(const vt::HeadlessTrayState& tray) {
    Json menu = Json::array();
    for (const vt::TrayMenuItem& item : tray.menu) {
        if (item.separator) {
            menu.push_back(Json{{"separator", true}});
        } else {
            menu.push_back(
                Json{{"id", item.id}, {"text", item.text}, {"accelerator", item.accelerator}});
        }
    }
    return Json{{"id", tray.id},
                {"tooltip", tray.tooltip},
                {"template", tray.is_template},
                {"menu_on_left_click", tray.menu_on_left_click},
                {"menu", menu}};
}

// What a test cannot see through commands and events: the windows, the tray and the
// registered shortcuts.
Json state_json(vt::App& app, vt::HeadlessPlatform& platform) {
    auto& desktop = *platform.desktop;
    Json windows = Json::array();
    for (const std::string& label : desktop.window_labels()) {
        auto window = desktop.window(label);
        if (!window) {
            continue;
        }
        windows.push_back(Json{
            {"label", label},
            {"visible", window->visible},
            {"focused", window->focused},
            {"position", {window->outer_position.x, window->outer_position.y}},
            {"size", {window->inner_size.width, window->inner_size.height}},
            {"always_on_top", window->always_on_top},
            {"all_workspaces", window->visible_on_all_workspaces},
        });
    }
    auto tray = platform.tray->state();
    Json hotkey = nullptr;
    if (auto state = vt::find_app_state(app)) {
        if (auto current = state->current_hotkey.lock(); current && **current) {
            hotkey = ***current;
        }
    }
    return Json{{"windows", windows},
                {"tray", tray ? tray_json(*tray) : Json(nullptr)},
                {"shortcuts", platform.shortcuts->registered()},
                {vt::kHotkeySetting, hotkey}};  // the hotkey in effect, under the setting's name
}

// One request: {"id", "window", "command", "args"}, or a control line
// {"id", "control": "exit" | "tray" | "state", ...}.
void handle_request(vt::App& app, vt::HeadlessPlatform& platform, const std::string& text) {
    vt::DriverRequest request = vt::decode_driver_request(text);
    const Json& id = request.id;
    if (request.error) {
        print_line(Json{{"id", id}, {"error", *request.error}});
        return;
    }
    auto& desktop = *platform.desktop;
    if (request.control) {
        const std::string& control = *request.control;
        if (control == "exit") {
            desktop.request_exit(request.exit_code);
        } else if (control == "tray") {
            auto chosen = platform.tray->activate(request.tray_item);
            if (!chosen) {
                print_line(Json{{"id", id}, {"error", chosen.error().text}});
                return;
            }
        } else if (control == "state") {
            // On the main thread, so it sees every request sent before it.
            Json snapshot;
            auto taken = desktop.run_on_main_thread([&] { snapshot = state_json(app, platform); });
            if (!taken) {
                print_line(Json{{"id", id}, {"error", taken.error().text}});
                return;
            }
            print_line(Json{{"id", id}, {"ok", snapshot}});
            return;
        } else {
            print_line(Json{{"id", id}, {"error", "unknown control " + control}});
            return;
        }
        print_line(Json{{"id", id}, {"ok", nullptr}});
        return;
    }
    auto answer = desktop.deliver_command(request.window, request.command, request.args);
    // Task commands answer later: wait apart so the next request is not held up.
    {
        std::lock_guard lock(owed_mutex);
        ++owed_answers;
    }
    std::thread([id, answer = std::move(answer)]() mutable {
        print_answer(id, answer.get());
        std::lock_guard lock(owed_mutex);
        --owed_answers;
        owed_changed.notify_all();
    }).detach();
}

std::optional<DriverOptions> parse_options(int argc, char** argv) {
    DriverOptions options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if ((arg == "--data-dir" || arg == "--temp-dir") && i + 1 < argc) {
            (arg == "--data-dir" ? options.data_dir : options.temp_dir) = argv[++i];
        } else if (arg == "--manual-handshake") {
            options.manual_handshake = true;
        } else {
            std::fprintf(stderr,
                         "usage: vantorelk-driver [--data-dir DIR] [--temp-dir DIR] "
                         "[--manual-handshake]\n");
            return std::nullopt;
        }
    }
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    auto options = parse_options(argc, argv);
    if (!options) {
        return 2;
    }
    std::unique_ptr<vt::HeadlessPlatform> platform;
    auto factory = [&](const vt::AppConfiguration& configuration) {
        vt::HeadlessOptions headless;
        headless.identifier = configuration.identifier;
        headless.data_dir = options->data_dir;
        headless.temp_dir = options->temp_dir;
        platform = std::make_unique<vt::HeadlessPlatform>(vt::make_headless_platform(headless));
        // Nobody sits at the driver's desktop: a dialog is dismissed at once (no folder
        // chosen, no question confirmed) and a drag out ends at once without a drop.
        platform->dialogs->answer_messages_with(false);
        platform->dialogs->answer_folders_with(std::optional<std::string>());
        platform->drag->set_automatic_outcome(vt::DragOutcome::cancelled);
        return platform->services;
    };
    auto before_loop = [&](vt::App& app) {
        auto& desktop = *platform->desktop;
        desktop.set_event_listener(
            [&app, &desktop, manual = options->manual_handshake](const vt::EmittedEvent& event) {
                Json line = Json::object();
                line["event"] = event.event;
                line["window"] = event.window ? Json(*event.window) : Json(nullptr);
                line["payload"] = event.payload;
                print_line(line);
                if (!manual) {
                    answer_handshake(app, desktop, event);
                }
            });
        std::thread([&] {
            std::string text;
            while (std::getline(std::cin, text)) {
                if (text.empty()) {
                    continue;
                }
                try {
                    handle_request(app, *platform, text);
                } catch (const std::exception& error) {
                    // A field of the wrong type: the request is refused, the driver goes on.
                    print_line(Json{{"id", nullptr}, {"error", error.what()}});
                }
            }
            // End of input: the coordinated quit.
            platform->desktop->request_exit(0);
        }).detach();
    };
    int status = vt::run_app(factory, before_loop);
    wait_for_owed_answers();
    std::fflush(stdout);
    // Detached readers and waiters may still hold references: leave without unwinding.
    std::_Exit(status);
}
