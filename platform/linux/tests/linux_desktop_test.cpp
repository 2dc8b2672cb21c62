#include <gio/gdesktopappinfo.h>
#include <signal.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include <atomic>
#include <fstream>
#include <tuple>
#include <utility>

#include "platform/linux/asset_scope.h"
#include "platform/linux/linux_login_item.h"
#include "platform/linux/linux_tray.h"
#include "platform/linux/tests/harness.h"
#include "platform/page_contract.h"
#include "tests/support/captured_reports.h"
#include "tests/support/page_protocol.h"
#include "tests/support/temp_dir.h"

// Xlib's macros (Status, None, Bool) would rewrite names above: included last.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#undef Status

namespace vt::linux_test {
namespace {

using namespace std::chrono_literals;
using linux_backend::LinuxDesktop;

WindowAttributes shelf(const std::string& label) {
    WindowAttributes attributes;
    attributes.label = label;
    attributes.title = "Vantorelk";
    attributes.width = 340;
    attributes.height = 260;
    attributes.decorations = false;
    attributes.transparent = true;
    attributes.skip_taskbar = true;
    return attributes;
}

// The answer of an asynchronous read, waited for by running the loop.
template <class T>
Result<T> answer_of(const std::function<void(std::function<void(Result<T>)>)>& request) {
    std::optional<Result<T>> answer;
    request([&](Result<T> result) { answer = std::move(result); });
    Harness::get()->pump_until([&] { return answer.has_value(); }, 10s);
    return answer ? std::move(*answer) : fail(ErrorKind::timed_out, "the read never answered");
}

// ---- toolkit-free helpers -------------------------------------------------------------

TEST(AssetScope, GlobPatterns) {
    struct Case {
        const char* pattern;
        const char* path;
        bool matches;
    } cases[] = {
        {"**/*", "/home/user/a b.png", true}, {"**/*", "/x", true},
        {"**/*", "relative", false},          {"/tmp/*", "/tmp/a.png", true},
        {"/tmp/*", "/tmp/sub/a.png", false},  {"/tmp/**", "/tmp/sub/a.png", true},
        {"/tmp/?.png", "/tmp/a.png", true},   {"/tmp/?.png", "/tmp/ab.png", false},
        {"/home/*/x", "/home/u/x", true},     {"/home/*/x", "/home/u/v/x", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(linux_backend::glob_matches(c.pattern, c.path), c.matches)
            << c.pattern << " ~ " << c.path;
    }
}

TEST(AssetScope, RequestPaths) {
    using linux_backend::asset_request_path;
    EXPECT_EQ(asset_request_path("/%2Fhome%2Fu%2Fa%20b.png"), "/home/u/a b.png");
    EXPECT_EQ(asset_request_path("/home/u/./x.svg"), "/home/u/x.svg");
    EXPECT_EQ(asset_request_path("/%2Ftmp%2F..%2Fetc%2Fpasswd"),
              "/etc/passwd");  // lexical, absolute
    EXPECT_EQ(asset_request_path("/%2E%2E/%2E%2E/etc"), "/etc");
    EXPECT_FALSE(asset_request_path("/%2Fa%00b").has_value());
    EXPECT_FALSE(asset_request_path("/%zz").has_value());
    EXPECT_FALSE(asset_request_path("/%2").has_value());
    EXPECT_EQ(linux_backend::page_url_for("index.html"), "vantorelk://localhost/index.html");
    EXPECT_TRUE(linux_backend::is_local_page("vantorelk://localhost/index.html"));
    EXPECT_FALSE(linux_backend::is_local_page("vantorelk://evil/index.html"));
    EXPECT_FALSE(linux_backend::is_local_page("asset://localhost/%2Ftmp%2Fx.html"));
}

TEST(LoginItem, AutostartEntryStartsTheProgramWithoutArguments) {
    vt::testing::TempDir config_folder("vt-login");
    const std::filesystem::path& config = config_folder.path();
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    // The program must exist: the entry is checked the way a session starts it.
    const std::string program = (config / "Vantorelk App" / "vantorelk$1").string();
    std::filesystem::create_directories(config / "Vantorelk App");
    std::ofstream(program) << "#!/bin/sh\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    linux_backend::LinuxLoginItem item("com.vantorelk.app", "Vantorelk", program);
    EXPECT_EQ(item.entry_path(), config / "autostart" / "com.vantorelk.app.desktop");
    EXPECT_EQ(item.is_enabled(), Result<bool>(false));

    ASSERT_TRUE(item.enable());
    EXPECT_EQ(item.is_enabled(), Result<bool>(true));
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(item.entry_path().c_str());
    ASSERT_NE(info, nullptr);
    gint argc = 0;
    gchar** argv = nullptr;
    ASSERT_TRUE(
        g_shell_parse_argv(g_app_info_get_commandline(G_APP_INFO(info)), &argc, &argv, nullptr));
    ASSERT_EQ(argc, 1);  // no extra arguments
    EXPECT_EQ(std::string(argv[0]), program);
    g_strfreev(argv);
    g_object_unref(info);

    ASSERT_TRUE(item.enable());  // enabling twice keeps one entry
    ASSERT_TRUE(item.disable());
    EXPECT_EQ(item.is_enabled(), Result<bool>(false));
    EXPECT_TRUE(item.disable());  // disabling what is off is no error
    std::filesystem::remove_all(config);
}

// ---- windows ----------------------------------------------------------------------------

TEST(Windows, CreatedHiddenUndecoratedAtPositionAndSize) {
    VT_NEED_DISPLAY();
    LinuxDesktop& desktop = harness->desktop();
    WindowAttributes attributes = shelf("shelf-41");
    attributes.visible = false;
    attributes.x = 100;
    attributes.y = 120;
    attributes.width = 300;
    attributes.height = 200;
    attributes.always_on_top = true;
    attributes.visible_on_all_workspaces = true;
    ASSERT_TRUE(desktop.create_window(attributes));
    EXPECT_FALSE(desktop.create_window(attributes)) << "labels are unique";
    EXPECT_TRUE(desktop.has_window("shelf-41"));
    EXPECT_EQ(desktop.window_labels(), std::vector<std::string>{"shelf-41"});
    EXPECT_EQ(desktop.is_visible("shelf-41"), Result<bool>(false));
    EXPECT_EQ(desktop.is_decorated("shelf-41"), Result<bool>(false));
    double scale = desktop.scale_factor("shelf-41").value();
    auto px = [&](double logical) { return static_cast<int32_t>(logical * scale); };
    EXPECT_EQ(desktop.outer_position("shelf-41"), Result<PhysicalPosition>({px(100), px(120)}));
    EXPECT_EQ(desktop.inner_size("shelf-41"),
              Result<PhysicalSize>({uint32_t(px(300)), uint32_t(px(200))}));

    // Shown, moved and resized in physical pixels, it reports the same back.
    ASSERT_TRUE(desktop.show("shelf-41"));
    ASSERT_TRUE(desktop.set_outer_position("shelf-41", {px(200), px(150)}));
    ASSERT_TRUE(desktop.set_inner_size("shelf-41", {uint32_t(px(320)), uint32_t(px(240))}));
    EXPECT_TRUE(harness->pump_until([&] {
        return desktop.outer_position("shelf-41") == Result<PhysicalPosition>({px(200), px(150)}) &&
               desktop.inner_size("shelf-41") ==
                   Result<PhysicalSize>({uint32_t(px(320)), uint32_t(px(240))});
    }));
    EXPECT_EQ(desktop.is_visible("shelf-41"), Result<bool>(true));

    auto monitor = desktop.monitor_from_point(px(210), px(160));
    ASSERT_TRUE(monitor && monitor->has_value());
    EXPECT_EQ(desktop.current_monitor("shelf-41").value(), *monitor);
    EXPECT_EQ(desktop.monitor_from_point(-100000, -100000).value(), std::nullopt)
        << "a point on no monitor has none";

    // Window operations from another thread are carried to the main thread.
    std::optional<Result<PhysicalPosition>> from_worker;
    std::thread worker([&] { from_worker = desktop.outer_position("shelf-41"); });
    harness->pump_until([&] { return from_worker.has_value(); });
    worker.join();
    EXPECT_EQ(*from_worker, Result<PhysicalPosition>({px(200), px(150)}));

    ASSERT_TRUE(desktop.destroy("shelf-41"));
    EXPECT_FALSE(desktop.has_window("shelf-41"));
    EXPECT_FALSE(desktop.show("shelf-41"));
}

TEST(Bridge, PageFromEmbeddedAssetsCallsCommandsAndReceivesEvents) {
    VT_NEED_DISPLAY();
    LinuxDesktop& desktop = harness->desktop();
    // Events sent before the page listens are queued for it.
    ASSERT_TRUE(desktop.create_window(shelf("shelf-1")));
    ASSERT_TRUE(desktop.emit_to("shelf-1", "shelf:add", Json::array({"/tmp/early one"})));
    ASSERT_TRUE(harness->wait_for_report("shelf-1", "ready"));

    EXPECT_EQ(harness->find_report("shelf-1", "label")->value, "shelf-1");
    EXPECT_EQ(harness->find_report("shelf-1", "echo")->value,
              Json({{"text", "quote \" and \u2028 line"}}));
    EXPECT_EQ(harness->find_report("shelf-1", "destroy-error")->value,
              "Command plugin:window|destroy not allowed by ACL");
    EXPECT_EQ(harness->find_report("shelf-1", "unknown-error")->value,
              "command no_such_command not found");

    // An event with awkward text arrives intact; one to another label does not arrive,
    // and one to a window that is not open reaches nobody without failing.
    ASSERT_TRUE(desktop.create_window(shelf("shelf-2")));
    ASSERT_TRUE(harness->wait_for_report("shelf-2", "ready"));
    Json payload = {{"generation", 7}, {"text", "</script>\u2028\"'\\"}};
    ASSERT_TRUE(desktop.emit_to("shelf-2", "app:request-quit", payload));
    ASSERT_TRUE(desktop.emit_all("shelf:clear", nullptr));
    EXPECT_TRUE(desktop.emit_to("shelf-99", "x", nullptr));
    ASSERT_TRUE(harness->pump_until([&] {
        return harness->reports("shelf-2", "event").size() >= 2 &&
               harness->reports("shelf-1", "event").size() >= 2;
    }));
    auto second = harness->reports("shelf-2", "event");
    EXPECT_EQ(second[0].value["event"], "app:request-quit");
    EXPECT_EQ(second[0].value["payload"], payload);
    EXPECT_EQ(second[0].value["source"], nullptr);
    EXPECT_EQ(second[1].value["event"], "shelf:clear");
    auto first = harness->reports("shelf-1", "event");
    EXPECT_EQ(first[0].value["event"], "shelf:add");
    EXPECT_EQ(first[0].value["payload"], Json::array({"/tmp/early one"}));
    EXPECT_EQ(first[1].value["event"], "shelf:clear");

    // The screenshot for a person to look at.
    ASSERT_TRUE(desktop.set_outer_position("shelf-1", {40, 40}));
    harness->pump_for(500ms);
    GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(desktop.gtk_window("shelf-1")));
    ASSERT_NE(window, nullptr);
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(window, 0, 0, gdk_window_get_width(window),
                                                 gdk_window_get_height(window));
    ASSERT_NE(shot, nullptr);
    std::string out = std::string(VT_LINUX_TEST_OUTPUT_DIR) + "/shelf-window.png";
    EXPECT_TRUE(gdk_pixbuf_save(shot, out.c_str(), "png", nullptr, nullptr));
    g_object_unref(shot);

    desktop.destroy("shelf-1");
    desktop.destroy("shelf-2");
}

TEST(Bridge, PageOnTheFileSchemeIsRefusedEveryCall) {
    VT_NEED_DISPLAY();
    LinuxDesktop& desktop = harness->desktop();
    std::filesystem::path page = harness->temp_dir() / "remote page.html";
    std::ofstream(page) << R"(<!doctype html><title>waiting</title><script>
const post = (cmd) => window.webkit.messageHandlers.vantorelk.postMessage(JSON.stringify({cmd, args: {}}));
(async () => {
  const seen = [];
  for (const cmd of ["plugin:store|get", "echo"]) {
    try { await post(cmd); seen.push("answered"); } catch (e) { seen.push(e.message); }
  }
  document.title = seen.join(" / ");
})();
</script>)";
    gchar* escaped = g_uri_escape_string(page.c_str(), nullptr, FALSE);
    WindowAttributes attributes = shelf("shelf-7");
    attributes.url = std::string(linux_backend::kAssetBase) + escaped;
    g_free(escaped);
    ASSERT_TRUE(desktop.create_window(attributes));
    auto* view = WEBKIT_WEB_VIEW(desktop.web_view_widget("shelf-7"));
    ASSERT_TRUE(harness->pump_until([&] {
        const char* title = webkit_web_view_get_title(view);
        return title && std::string(title) != "waiting" && *title;
    }));
    EXPECT_EQ(std::string(webkit_web_view_get_title(view)),
              "Command plugin:store|get not allowed by ACL / Command echo not allowed by ACL");
    desktop.destroy("shelf-7");
}

TEST(Bridge, TheCallingWindowComesFromTheWebViewNotTheMessage) {
    VT_NEED_DISPLAY();
    LinuxDesktop& desktop = harness->desktop();
    ASSERT_TRUE(desktop.create_window(shelf("shelf-3")));
    ASSERT_TRUE(harness->wait_for_report("shelf-3", "ready"));
    // The page claims to be the settings window, in the message and in its host object.
    auto* view = WEBKIT_WEB_VIEW(desktop.web_view_widget("shelf-3"));
    const char* forge = R"(
window.__vantorelk.label = "settings";
window.webkit.messageHandlers.vantorelk.postMessage(JSON.stringify(
  {cmd: "report", args: {what: "forged", value: 1}, window: "settings", label: "settings"}));
)";
    webkit_web_view_evaluate_javascript(view, forge, -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
    ASSERT_TRUE(harness->pump_until([&] {
        return !harness->reports("shelf-3", "forged").empty() ||
               !harness->reports("settings", "forged").empty();
    }));
    EXPECT_EQ(harness->reports("shelf-3", "forged").size(), 1u);
    EXPECT_TRUE(harness->reports("settings", "forged").empty());
    desktop.destroy("shelf-3");
}

// A borderless plain GTK window of size × size at (x, y), and the event box that fills it
// (for drags in and out).
std::pair<GtkWidget*, GtkWidget*> plain_window(int x, int y, int size) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_move(GTK_WINDOW(window), x, y);
    gtk_window_set_default_size(GTK_WINDOW(window), size, size);
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(window), box);
    return {window, box};
}

TEST(Windows, DragRegionMovesTheWindow) {
    VT_NEED_DISPLAY("xdotool");
    LinuxDesktop& desktop = harness->desktop();
    WindowAttributes attributes = shelf("shelf-8");
    attributes.x = 300;
    attributes.y = 300;
    ASSERT_TRUE(desktop.create_window(attributes));
    ASSERT_TRUE(harness->wait_for_report("shelf-8", "ready"));
    harness->pump_for(300ms);
    auto before = desktop.outer_position("shelf-8").value();
    double scale = desktop.scale_factor("shelf-8").value();
    int x = static_cast<int>(before.x / scale) + 150;
    int y = static_cast<int>(before.y / scale) + 20;  // on the marked header
    int pid = spawn({"sh", "-c",
                     fmt::format("xdotool mousemove {} {} sleep 0.2 mousedown 1 sleep 0.3 "
                                 "mousemove {} {} sleep 0.2 mousemove {} {} sleep 0.3 mouseup 1",
                                 x, y, x + 30, y + 20, x + 80, y + 60)});
    bool moved = harness->pump_until([&] {
        auto now = desktop.outer_position("shelf-8").value();
        return now.x > before.x + 40 * scale && now.y > before.y + 30 * scale;
    });
    waitpid(pid, nullptr, 0);
    EXPECT_TRUE(moved);
    desktop.destroy("shelf-8");
}

// Moves the pointer through the given points (root coordinates) with the button held
// from the first to the last, while the loop runs; true when `done` then holds.
bool drag_through(Harness& harness, const std::vector<std::pair<int, int>>& points,
                  const std::function<bool()>& done) {
    std::string script = fmt::format("xdotool mousemove {} {} sleep 0.2 mousedown 1",
                                     points.front().first, points.front().second);
    for (size_t i = 1; i < points.size(); ++i) {
        script += fmt::format(" sleep 0.1 mousemove {} {}", points[i].first, points[i].second);
    }
    script += " sleep 0.2 mouseup 1";
    int pid = spawn({"sh", "-c", script});
    harness.pump_until([&] {
        int status = 0;
        return waitpid(pid, &status, WNOHANG) == pid;
    });
    return harness.pump_until(done, 3s);
}

GdkCursor* view_cursor(LinuxDesktop& desktop, const std::string& label) {
    return gdk_window_get_cursor(gtk_widget_get_window(desktop.web_view_widget(label)));
}

// Hovered until the view shows `expected` (compared as the display's cursor of that name).
// The pointer rests at (x, y) and then, as a hand on a mouse does, comes back to it from a
// pixel beside it (a pixel further in, so on the same edge): a cursor the web view set for
// a motion it saw before the edge, which may come after the edge's own, is put right by the
// next motion.
bool hover_shows(Harness& harness, LinuxDesktop& desktop, const std::string& label, int x, int y,
                 const char* expected, int inward_x = 0, int inward_y = 0) {
    GdkCursor* named =
        expected ? gdk_cursor_new_from_name(gdk_display_get_default(), expected) : nullptr;
    bool shown = false;
    for (int attempt = 0; attempt < 6 && !shown; ++attempt) {
        const bool beside = attempt % 2 == 1;
        run_and_wait({"xdotool", "mousemove", std::to_string(x + (beside ? inward_x : 0)),
                      std::to_string(y + (beside ? inward_y : 0))});
        shown = harness.pump_until([&] { return view_cursor(desktop, label) == named; }, 500ms);
    }
    if (named) {
        g_object_unref(named);
    }
    return shown;
}

// A borderless window has no frame to resize it by: the outermost pixels of its page are
// its edges (here without a window manager: the toolkit resizes it itself, within the
// same size hints a window manager keeps to).
TEST(Windows, EdgesOfABorderlessWindowResizeItWithinItsMinimum) {
    VT_NEED_DISPLAY("xdotool");
    LinuxDesktop& desktop = harness->desktop();
    WindowAttributes attributes = shelf("shelf-12");
    attributes.x = 300;
    attributes.y = 200;
    attributes.min_width = 220;
    attributes.min_height = 150;
    ASSERT_TRUE(desktop.create_window(attributes));
    ASSERT_TRUE(harness->wait_for_report("shelf-12", "ready"));
    harness->pump_for(300ms);
    const int scale = static_cast<int>(desktop.scale_factor("shelf-12").value());
    auto logical_size = [&] {
        auto size = desktop.inner_size("shelf-12").value();
        return std::pair<int, int>(size.width / scale, size.height / scale);
    };
    ASSERT_EQ(logical_size(), std::pair(340, 260));

    // The cursor tells the edges apart and gives the page its own back inside.
    run_and_wait({"xdotool", "mousemove", "470", "330"});
    harness->pump_for(300ms);
    GdkCursor* inside = view_cursor(desktop, "shelf-12");
    EXPECT_TRUE(
        hover_shows(*harness, desktop, "shelf-12", 300 + 339, 200 + 259, "se-resize", -1, -1));
    EXPECT_TRUE(hover_shows(*harness, desktop, "shelf-12", 300 + 1, 200 + 130, "w-resize", 1, 0));
    EXPECT_TRUE(hover_shows(*harness, desktop, "shelf-12", 300 + 170, 200 + 1, "n-resize", 0, 1));
    run_and_wait({"xdotool", "mousemove", "470", "330"});
    EXPECT_TRUE(harness->pump_until([&] { return view_cursor(desktop, "shelf-12") == inside; }, 3s))
        << "the page's cursor is not back";

    // The right edge pulled 60 pixels out, then the bottom-right corner pulled far in:
    // the minimum holds.
    EXPECT_TRUE(drag_through(
        *harness, {{300 + 338, 200 + 130}, {300 + 360, 200 + 130}, {300 + 398, 200 + 130}},
        [&] { return logical_size() == std::pair(400, 260); }))
        << logical_size().first << " x " << logical_size().second;
    EXPECT_TRUE(drag_through(*harness, {{300 + 398, 200 + 258}, {300 + 200, 200 + 100}, {300, 200}},
                             [&] { return logical_size() == std::pair(220, 150); }))
        << logical_size().first << " x " << logical_size().second;
    EXPECT_EQ(desktop.outer_position("shelf-12"),
              Result<PhysicalPosition>({300 * scale, 200 * scale}))
        << "the corner opposite the one pulled stays";
    desktop.destroy("shelf-12");

    // A window that is not resizable keeps its size.
    attributes.label = "shelf-13";
    attributes.resizable = false;
    ASSERT_TRUE(desktop.create_window(attributes));
    ASSERT_TRUE(harness->wait_for_report("shelf-13", "ready"));
    harness->pump_for(300ms);
    drag_through(*harness, {{300 + 338, 200 + 130}, {300 + 360, 200 + 130}, {300 + 400, 200 + 130}},
                 [] { return true; });
    harness->pump_for(300ms);
    EXPECT_EQ(desktop.inner_size("shelf-13"),
              Result<PhysicalSize>({uint32_t(340 * scale), uint32_t(260 * scale)}));
    desktop.destroy("shelf-13");
}

// Moved from outside (by a window manager or the user) and then hidden, a window reports
// where it was moved to, not the position the program last asked for.
TEST(Windows, AHiddenWindowReportsWhereItWasMovedTo) {
    VT_NEED_DISPLAY("xdotool");
    LinuxDesktop& desktop = harness->desktop();
    WindowAttributes attributes = shelf("shelf-14");
    attributes.x = 100;
    attributes.y = 120;
    ASSERT_TRUE(desktop.create_window(attributes));
    harness->pump_until(
        [&] { return gtk_widget_get_mapped(GTK_WIDGET(desktop.gtk_window("shelf-14"))); });
    const int scale = static_cast<int>(desktop.scale_factor("shelf-14").value());
    GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(desktop.gtk_window("shelf-14")));
    run_and_wait({"xdotool", "windowmove", "--sync", std::to_string(gdk_x11_window_get_xid(window)),
                  "410", "176"});
    const Result<PhysicalPosition> moved({410 * scale, 176 * scale});
    ASSERT_TRUE(harness->pump_until([&] { return desktop.outer_position("shelf-14") == moved; }));

    ASSERT_TRUE(desktop.hide("shelf-14"));
    harness->pump_for(200ms);
    EXPECT_EQ(desktop.is_visible("shelf-14"), Result<bool>(false));
    EXPECT_EQ(desktop.outer_position("shelf-14"), moved);
    // Shown again without being placed, it comes back there.
    ASSERT_TRUE(desktop.show("shelf-14"));
    EXPECT_TRUE(harness->pump_until([&] {
        GdkWindow* shown = gtk_widget_get_window(GTK_WIDGET(desktop.gtk_window("shelf-14")));
        int x = 0;
        int y = 0;
        gdk_window_get_origin(shown, &x, &y);
        return gtk_widget_get_mapped(GTK_WIDGET(desktop.gtk_window("shelf-14"))) && x == 410 &&
               y == 176;
    }));
    desktop.destroy("shelf-14");
}

// A window is watched for a while after it maps, in case the window manager placed it
// without telling the toolkit. A move the program asks for meanwhile (the hotkey bringing
// a shelf to the pointer) stands, even when the watch looks while the server has moved the
// window and the toolkit has not yet read that it did.
TEST(Windows, AMoveSoonAfterTheMapIsNotUndone) {
    VT_NEED_DISPLAY();
    LinuxDesktop& desktop = harness->desktop();
    WindowAttributes attributes = shelf("shelf-20");
    attributes.x = 100;
    attributes.y = 120;
    ASSERT_TRUE(desktop.create_window(attributes));
    GtkWidget* widget = GTK_WIDGET(desktop.gtk_window("shelf-20"));
    auto origin_is = [&](int x, int y) {
        int actual_x = 0;
        int actual_y = 0;
        gdk_window_get_origin(gtk_widget_get_window(widget), &actual_x, &actual_y);
        return gtk_widget_get_mapped(widget) && actual_x == x && actual_y == y;
    };
    ASSERT_TRUE(harness->pump_until([&] { return origin_is(100, 120); }));
    harness->pump_for(300ms);  // the map's own events are read: the watch is on

    const int scale = static_cast<int>(desktop.scale_factor("shelf-20").value());
    ASSERT_TRUE(desktop.set_outer_position("shelf-20", {500 * scale, 300 * scale}));
    // The server has moved the window; its configure event waits unread while an event of
    // another kind comes first.
    XSync(GDK_DISPLAY_XDISPLAY(gdk_display_get_default()), False);
    GdkEvent* property = gdk_event_new(GDK_PROPERTY_NOTIFY);
    property->property.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
    property->property.atom = gdk_atom_intern_static_string("_NET_WM_USER_TIME");
    property->property.state = GDK_PROPERTY_NEW_VALUE;
    gtk_widget_event(widget, property);
    gdk_event_free(property);

    EXPECT_TRUE(harness->pump_until([&] { return origin_is(500, 300); }, 2s));
    harness->pump_for(1s);
    EXPECT_TRUE(origin_is(500, 300)) << "the window was taken back after it was moved";
    EXPECT_EQ(desktop.outer_position("shelf-20"),
              Result<PhysicalPosition>({500 * scale, 300 * scale}));
    desktop.destroy("shelf-20");
}

// Every object a window made for itself goes with it: the toolkit window, its web view and
// whatever the view took as a child of its own (WebKitGTK's hidden key-binding text view
// outlived its view, some 19 kB for every shelf opened and closed).
struct MadeObjects {
    std::vector<std::unique_ptr<GObject*>> objects;  // weak pointers: null once finalized
    void watch(gpointer object) {
        auto& slot = objects.emplace_back(std::make_unique<GObject*>(G_OBJECT(object)));
        g_object_add_weak_pointer(*slot, reinterpret_cast<gpointer*>(slot.get()));
    }
    // The types of those still alive.
    std::string alive() const {
        std::string names;
        for (const auto& slot : objects) {
            if (*slot) {
                names += std::string(names.empty() ? "" : ", ") + G_OBJECT_TYPE_NAME(*slot);
            }
        }
        return names;
    }
};

gboolean watch_web_view_children(GSignalInvocationHint*, guint, const GValue* values,
                                 gpointer data) {
    auto* child = GTK_WIDGET(g_value_get_object(&values[0]));
    if (GtkWidget* parent = gtk_widget_get_parent(child); parent && WEBKIT_IS_WEB_VIEW(parent)) {
        static_cast<MadeObjects*>(data)->watch(child);
    }
    return TRUE;
}

TEST(Windows, AClosedWindowLeavesNothingOfItsOwnBehind) {
    VT_NEED_DISPLAY();
    LinuxDesktop& desktop = harness->desktop();
    MadeObjects made;
    const guint parent_set = g_signal_lookup("parent-set", GTK_TYPE_WIDGET);
    const gulong hook =
        g_signal_add_emission_hook(parent_set, 0, watch_web_view_children, &made, nullptr);
    // The first view makes the web process; the second shares it, as later shelves do.
    for (const char* label : {"shelf-60", "shelf-61"}) {
        ASSERT_TRUE(desktop.create_window(shelf(label)));
        made.watch(desktop.gtk_window(label));
        made.watch(desktop.web_view_widget(label));
    }
    EXPECT_TRUE(harness->pump_until([&] {
        return !webkit_web_view_is_loading(WEBKIT_WEB_VIEW(desktop.web_view_widget("shelf-61")));
    }));
    g_signal_remove_emission_hook(parent_set, hook);
    ASSERT_GT(made.objects.size(), 4u) << "each view takes a child of its own";

    ASSERT_TRUE(desktop.close("shelf-61"));
    ASSERT_TRUE(desktop.destroy("shelf-60"));
    EXPECT_TRUE(harness->pump_until([&] { return made.alive().empty(); }, 5s))
        << "still alive: " << made.alive();
    EXPECT_TRUE(desktop.window_labels().empty());
}

// Xwayland keeps its pointer where it left the last X11 window (at times still inside it):
// the position is current only inside an X11 window, ours or another program's, and while
// the pointer moves there, whichever window has the focus.
TEST(Windows, UnderXwaylandThePointerIsCurrentOnlyInsideAnX11Window) {
    VT_NEED_DISPLAY("xdotool");
    // An X server in a Wayland session is taken for Xwayland.
    struct WaylandSession {
        WaylandSession() { g_setenv("WAYLAND_DISPLAY", "wayland-test", TRUE); }
        ~WaylandSession() { g_unsetenv("WAYLAND_DISPLAY"); }
    } session;
    LinuxDesktop& desktop = harness->desktop();
    WindowAttributes attributes = shelf("shelf-17");
    attributes.x = 100;
    attributes.y = 120;
    ASSERT_TRUE(desktop.create_window(attributes));
    ASSERT_TRUE(harness->pump_until(
        [&] { return gtk_widget_get_mapped(GTK_WIDGET(desktop.gtk_window("shelf-17"))); }));
    // Another program's window.
    Display* x = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    Window other = XCreateSimpleWindow(x, DefaultRootWindow(x), 700, 100, 200, 150, 0, 0, 0);
    XSetWindowAttributes unmanaged{};
    unmanaged.override_redirect = True;
    XChangeWindowAttributes(x, other, CWOverrideRedirect, &unmanaged);
    XMapRaised(x, other);
    XSync(x, False);
    struct Case {
        const char* where;
        int x;
        int y;
        std::chrono::milliseconds still;  // since the pointer came there
        bool fresh;
    };
    const Case cases[] = {
        {"just moved over our shelf", 200, 200, 100ms, true},
        {"just moved over another program's X11 window", 780, 170, 100ms, true},
        {"over no X11 window (a Wayland window or the desktop)", 1000, 600, 100ms, false},
        // As where Xwayland left the pointer in the X11 window it went out of.
        {"still over our shelf for a while", 210, 210, 1500ms, false},
        {"still over another program's window for a while", 790, 180, 1500ms, false},
    };
    (void)desktop.cursor_position();  // follows the pointer's motion from here on
    const int scale = static_cast<int>(desktop.scale_factor("shelf-17").value());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        // Arriving there with a motion, as a hand moves it (a warp alone is no motion).
        run_and_wait({"xdotool", "mousemove", std::to_string(c.x - 2), std::to_string(c.y - 2),
                      "mousemove_relative", "2", "2"});
        harness->pump_for(c.still);
        auto pointer = desktop.cursor_position();
        ASSERT_TRUE(pointer);
        EXPECT_EQ(pointer->x, c.x * scale);
        EXPECT_EQ(pointer->fresh, c.fresh);
    }
    XDestroyWindow(x, other);
    XSync(x, False);
    desktop.destroy("shelf-17");
}

// ---- file drops onto a web view -------------------------------------------------------

TEST(Drops, FilesDraggedOntoTheWebViewReachThePageWithPaths) {
    VT_NEED_DISPLAY("xdotool");
    LinuxDesktop& desktop = harness->desktop();
    WindowAttributes attributes = shelf("shelf-9");
    attributes.x = 500;
    attributes.y = 100;
    ASSERT_TRUE(desktop.create_window(attributes));
    ASSERT_TRUE(harness->wait_for_report("shelf-9", "ready"));

    // A plain GTK drag source with two files, one with a space in its name.
    const std::vector<std::string> paths = {(harness->temp_dir() / "one file.txt").string(),
                                            (harness->temp_dir() / "two.txt").string()};
    auto [source, box] = plain_window(50, 100, 120);
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, nullptr, 0, GDK_ACTION_COPY);
    gtk_drag_source_add_uri_targets(box);
    g_signal_connect(box, "drag-data-get",
                     G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint,
                                    guint, gpointer user_data) {
                         auto* files = static_cast<std::vector<std::string>*>(user_data);
                         std::vector<gchar*> uris;
                         for (const auto& file : *files) {
                             uris.push_back(g_filename_to_uri(file.c_str(), nullptr, nullptr));
                         }
                         uris.push_back(nullptr);
                         gtk_selection_data_set_uris(data, uris.data());
                         for (gchar* uri : uris)
                             g_free(uri);
                     }),
                     const_cast<std::vector<std::string>*>(&paths));
    gtk_widget_show_all(source);
    harness->pump_for(400ms);

    int pid = spawn({"sh", "-c",
                     "xdotool mousemove 100 150 sleep 0.2 mousedown 1 sleep 0.2 "
                     "mousemove 130 160 sleep 0.2 mousemove 300 170 sleep 0.2 "
                     "mousemove 600 200 sleep 0.3 mousemove 620 220 sleep 0.3 mouseup 1"});
    auto drop_seen = [&] {
        for (const auto& report : harness->reports("shelf-9", "event")) {
            if (report.value["event"] == "webview:drag-drop")
                return true;
        }
        return false;
    };
    bool dropped = harness->pump_until(drop_seen, 15s);
    waitpid(pid, nullptr, 0);
    ASSERT_TRUE(dropped);
    std::vector<std::string> order;
    for (const auto& report : harness->reports("shelf-9", "event")) {
        std::string event = report.value["event"];
        if (order.empty() || order.back() != event)
            order.push_back(event);
        if (event == "webview:drag-drop" || event == "webview:drag-enter") {
            EXPECT_EQ(report.value["payload"]["paths"], Json(paths));
            EXPECT_TRUE(report.value["payload"]["position"]["x"].is_number());
        }
    }
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.front(), "webview:drag-enter");
    EXPECT_EQ(order.back(), "webview:drag-drop");
    gtk_widget_destroy(source);
    desktop.destroy("shelf-9");
}

// A plain GTK window that offers a uri-list as given and a text, the way a web browser
// offers a dragged image or link.
class DragSource {
  public:
    DragSource(int x, int y, std::string uri_list, std::string text)
        : uri_list_(std::move(uri_list)), text_(std::move(text)) {
        GtkWidget* box = nullptr;
        std::tie(window_, box) = plain_window(x, y, 120);
        GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
        if (!uri_list_.empty()) {  // none: a drag of text alone
            gtk_target_list_add(targets, gdk_atom_intern_static_string("text/uri-list"), 0,
                                kUriList);
        }
        gtk_target_list_add_text_targets(targets, kText);
        gtk_drag_source_set(box, GDK_BUTTON1_MASK, nullptr, 0, GDK_ACTION_COPY);
        gtk_drag_source_set_target_list(box, targets);
        gtk_target_list_unref(targets);
        g_signal_connect(box, "drag-data-get", G_CALLBACK(&DragSource::give), this);
        gtk_widget_show_all(window_);
    }
    ~DragSource() { gtk_widget_destroy(window_); }
    DragSource(const DragSource&) = delete;
    DragSource& operator=(const DragSource&) = delete;

  private:
    static constexpr guint kUriList = 0;
    static constexpr guint kText = 1;
    static void give(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint info, guint,
                     gpointer self) {
        auto* source = static_cast<DragSource*>(self);
        if (info == kUriList) {
            gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                                   reinterpret_cast<const guchar*>(source->uri_list_.data()),
                                   static_cast<gint>(source->uri_list_.size()));
        } else {
            gtk_selection_data_set_text(data, source->text_.c_str(), -1);
        }
    }
    std::string uri_list_;
    std::string text_;
    GtkWidget* window_ = nullptr;
};

// Drags with the pointer from (50..., 150) to the point, with a hover there; waits for it.
void drag_to(int x, int y) {
    int pid = spawn({"sh", "-c",
                     fmt::format("xdotool mousemove 100 150 sleep 0.2 mousedown 1 sleep 0.2 "
                                 "mousemove 130 160 sleep 0.2 mousemove 300 170 sleep 0.2 "
                                 "mousemove {} {} sleep 0.3 mousemove {} {} sleep 0.3 mouseup 1",
                                 x - 20, y - 20, x, y)});
    Harness::get()->pump_until(
        [&] {
            int status = 0;
            return waitpid(pid, &status, WNOHANG) == pid;
        },
        15s);
}

std::vector<Json> events_named(const std::string& window, const std::string& name) {
    std::vector<Json> found;
    for (const auto& report : Harness::get()->reports(window, "event")) {
        if (report.value["event"] == name) {
            found.push_back(report.value["payload"]);
        }
    }
    return found;
}

// An event waits for the page to say it listens for its name, however long the page has
// been loaded, and then comes in order; past the contract's bound the oldest goes, with
// one report line.
TEST(Bridge, AnEventWaitsUntilThePageListensForItsName) {
    VT_NEED_DISPLAY();
    LinuxDesktop& desktop = harness->desktop();
    ASSERT_TRUE(desktop.create_window(shelf("shelf-18")));
    ASSERT_TRUE(harness->wait_for_report("shelf-18", "ready"));
    testing::CapturedReports reports;
    for (std::size_t n = 1; n <= kHeldEventsLimit + 1; ++n) {
        ASSERT_TRUE(desktop.emit_to("shelf-18", "test:late", Json{{"n", n}}));
    }
    harness->pump_for(300ms);
    EXPECT_TRUE(events_named("shelf-18", "test:late").empty());
    EXPECT_EQ(reports.lines(),
              std::vector<std::string>{
                  "Dropped the event test:late held for the page of shelf-18: more than 64 wait"});

    ASSERT_TRUE(desktop.emit_to("shelf-18", "test:listen-late", nullptr));
    ASSERT_TRUE(harness->pump_until(
        [&] { return events_named("shelf-18", "test:late").size() >= kHeldEventsLimit; }));
    harness->pump_for(200ms);
    auto late = events_named("shelf-18", "test:late");
    ASSERT_EQ(late.size(), kHeldEventsLimit);
    for (std::size_t i = 0; i < late.size(); ++i) {
        EXPECT_EQ(late[i]["n"], i + 2) << "in the order they were sent";
    }
    desktop.destroy("shelf-18");
}

// A drop that comes while the page does not listen yet waits for it: nothing of the drag
// reaches the page until it says it listens, then the drop does.
TEST(Drops, ADropBeforeThePageListensReachesItOnceItDoes) {
    VT_NEED_DISPLAY("xdotool");
    LinuxDesktop& desktop = harness->desktop();
    WindowAttributes attributes = shelf("shelf-10");
    attributes.url = "index.html?hold-drops";
    attributes.x = 500;
    attributes.y = 100;
    ASSERT_TRUE(desktop.create_window(attributes));
    ASSERT_TRUE(harness->wait_for_report("shelf-10", "ready"));
    DragSource source(50, 100, "file:///tmp/early%20drop.txt\r\nfile:///tmp/second.txt\r\n",
                      "file:///tmp/early drop.txt");
    harness->pump_for(400ms);

    drag_to(620, 220);
    harness->pump_for(500ms);
    for (const char* name :
         {"webview:drag-enter", "webview:drag-over", "webview:drag-drop", "webview:drag-leave"}) {
        EXPECT_TRUE(events_named("shelf-10", name).empty()) << name << " before the page listens";
    }

    ASSERT_TRUE(desktop.emit_to("shelf-10", "test:listen-drops", nullptr));
    ASSERT_TRUE(harness->pump_until(
        [&] { return !events_named("shelf-10", "webview:drag-drop").empty(); }));
    auto drops = events_named("shelf-10", "webview:drag-drop");
    ASSERT_EQ(drops.size(), 1u);
    EXPECT_EQ(drops[0]["paths"], Json::array({"/tmp/early drop.txt", "/tmp/second.txt"}));
    desktop.destroy("shelf-10");
}

// An image dragged from a web browser comes as a uri-list of files and addresses (and
// as text): only the files of this machine arrive, as paths; web addresses are the
// page's own text drop, and a file of another host is nothing.
TEST(Drops, ABrowserDropGivesOnlyTheLocalFilesAsPaths) {
    VT_NEED_DISPLAY("xdotool");
    struct Case {
        const char* what;
        const char* label;
        const char* uri_list;  // empty: not offered
        const char* text;
        Json paths;
    };
    const Case cases[] = {
        {"an image of a web page: a uri-list and its text", "shelf-11",
         "file://localhost/tmp/cat%20picture.png\r\n"
         "https://example.org/images/cat.png\r\nfile://fileserver/etc/passwd\r\n",
         "file:///tmp/cat picture.png", Json::array({"/tmp/cat picture.png"})},
        // Chromium offers an image of a file:// page by its address as text, with no uri-list.
        {"an image of a file:// page: its address as text only", "shelf-16", "",
         "file:///tmp/dog%20picture.png", Json::array({"/tmp/dog picture.png"})},
    };
    LinuxDesktop& desktop = harness->desktop();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WindowAttributes attributes = shelf(c.label);
        attributes.x = 500;
        attributes.y = 100;
        ASSERT_TRUE(desktop.create_window(attributes));
        ASSERT_TRUE(harness->wait_for_report(c.label, "ready"));
        {
            DragSource source(50, 100, c.uri_list, c.text);
            harness->pump_for(400ms);
            drag_to(620, 220);
            ASSERT_TRUE(harness->pump_until(
                [&] { return !events_named(c.label, "webview:drag-drop").empty(); }));
        }
        auto drop = events_named(c.label, "webview:drag-drop").front();
        EXPECT_EQ(drop["paths"], c.paths);
        desktop.destroy(c.label);
        harness->pump_until([&] { return !desktop.has_window(c.label); });
    }
}

// What the backend sends a page about its own window and web view (a move, a resize, a
// drag of files over it) has the payloads the page contract (web/protocol.json) states.
TEST(Drops, TheWindowsOwnEventsHaveTheContractsPayloads) {
    VT_NEED_DISPLAY("xdotool");
    LinuxDesktop& desktop = harness->desktop();
    WindowAttributes attributes = shelf("shelf-12");
    attributes.x = 500;
    attributes.y = 100;
    ASSERT_TRUE(desktop.create_window(attributes));
    ASSERT_TRUE(harness->wait_for_report("shelf-12", "ready"));
    ASSERT_TRUE(desktop.set_inner_size("shelf-12", {360, 280}));
    DragSource source(50, 100, "file:///tmp/contract.txt\r\n", "file:///tmp/contract.txt");
    harness->pump_for(400ms);
    drag_to(620, 220);
    ASSERT_TRUE(harness->pump_until(
        [&] { return !events_named("shelf-12", "webview:drag-drop").empty(); }));
    int checked = 0;
    for (const auto& report : harness->reports("shelf-12", "event")) {
        for (const Json& stated : testing::protocol_events()) {
            if (stated["event"] == report.value["event"] && stated["from"] == "native") {
                ++checked;
                EXPECT_EQ(testing::payload_mismatch(report.value["payload"], stated["payload"],
                                                    stated.value("nullable", false)),
                          "")
                    << report.value["event"];
            }
        }
    }
    EXPECT_GE(checked, 2);
    desktop.destroy("shelf-12");
}

// ---- files dragged out of a web view --------------------------------------------------

// A plain GTK window that takes drops of files. One asks for the files as the drag passes
// over it (a file manager does, to choose what a drop would do), one once the drop is made
// (a text editor does), and one accepts every drop as taken without ever asking for it.
enum class Reads { while_passing, on_drop, never };

class DropTarget {
  public:
    DropTarget(int x, int y, Reads reads) : reads_(reads) {
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
        gtk_window_move(GTK_WINDOW(window_), x, y);
        gtk_window_set_default_size(GTK_WINDOW(window_), 200, 200);
        GtkWidget* box = gtk_event_box_new();
        gtk_container_add(GTK_CONTAINER(window_), box);
        gtk_drag_dest_set(
            box, reads == Reads::while_passing ? GtkDestDefaults(0) : GTK_DEST_DEFAULT_MOTION,
            nullptr, 0, GDK_ACTION_COPY);
        gtk_drag_dest_add_uri_targets(box);
        g_signal_connect(box, "drag-motion", G_CALLBACK(&DropTarget::motion), this);
        g_signal_connect(box, "drag-drop", G_CALLBACK(&DropTarget::drop), this);
        g_signal_connect(box, "drag-data-received", G_CALLBACK(&DropTarget::received), this);
        gtk_widget_show_all(window_);
    }
    ~DropTarget() { gtk_widget_destroy(window_); }
    DropTarget(const DropTarget&) = delete;
    DropTarget& operator=(const DropTarget&) = delete;

    bool dropped_on = false;
    std::vector<std::string> uris;

  private:
    static GdkAtom uri_list() { return gdk_atom_intern_static_string("text/uri-list"); }
    // Asks once while the drag passes and accepts the drag once the files came.
    static gboolean motion(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                           gpointer self) {
        auto* target = static_cast<DropTarget*>(self);
        if (target->reads_ != Reads::while_passing) {
            return FALSE;
        }
        if (!target->asked_) {
            target->asked_ = true;
            gtk_drag_get_data(widget, context, uri_list(), time);
        }
        gdk_drag_status(context, target->uris.empty() ? GdkDragAction(0) : GDK_ACTION_COPY, time);
        return TRUE;
    }
    static gboolean drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                         gpointer self) {
        auto* target = static_cast<DropTarget*>(self);
        target->dropped_on = true;
        if (target->reads_ == Reads::on_drop) {
            gtk_drag_get_data(widget, context, uri_list(), time);
        } else {
            gtk_drag_finish(context, target->reads_ == Reads::never || !target->uris.empty(), FALSE,
                            time);
        }
        return TRUE;
    }
    static void received(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data,
                         guint, guint time, gpointer self) {
        auto* target = static_cast<DropTarget*>(self);
        gchar** uris = gtk_selection_data_get_uris(data);
        for (gchar** uri = uris; uri && *uri; ++uri) {
            target->uris.emplace_back(*uri);
        }
        g_strfreev(uris);
        if (target->reads_ == Reads::on_drop) {
            gtk_drag_finish(context, !target->uris.empty(), FALSE, time);
        }
    }
    Reads reads_;
    bool asked_ = false;
    GtkWidget* window_ = nullptr;
};

// A drag out counts as dropped only when the target of the drop took the files: one that
// accepted the drop but never asked for them got nothing, and the page must not let go of
// the item. The drag starts over the shelf's own web view, which asks for the files as it
// passes: that request is not the target's.
TEST(DragOut, DroppedOnlyWhenTheTargetAskedForTheFiles) {
    VT_NEED_DISPLAY("xdotool");
    struct Case {
        const char* what;
        Reads reads;
        DragOutcome outcome;
    };
    const Case cases[] = {
        {"a target that reads the drop", Reads::on_drop, DragOutcome::dropped},
        {"a target that reads the files as the drag passes", Reads::while_passing,
         DragOutcome::dropped},
        {"a target that accepts the drop unread", Reads::never, DragOutcome::cancelled},
    };
    LinuxDesktop& desktop = harness->desktop();
    WindowAttributes attributes = shelf("shelf-19");
    attributes.x = 100;
    attributes.y = 100;
    ASSERT_TRUE(desktop.create_window(attributes));
    ASSERT_TRUE(harness->wait_for_report("shelf-19", "ready"));
    const auto file = harness->temp_dir() / "dragged out.txt";
    std::ofstream(file) << "out";
    gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
    const std::string file_uri = uri;
    g_free(uri);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DropTarget target(700, 150, c.reads);
        harness->pump_for(400ms);
        // The page asks for the drag while the button is held on it.
        ASSERT_EQ(run_and_wait({"xdotool", "mousemove", "250", "250", "mousedown", "1"}), 0);
        harness->pump_for(300ms);
        std::optional<DragOutcome> outcome;
        ASSERT_TRUE(harness->app().drag().start_drag("shelf-19", {file.string()}, {},
                                                     [&](DragOutcome end) { outcome = end; }));
        int pid = spawn({"sh", "-c",
                         "xdotool sleep 0.2 mousemove 280 260 sleep 0.2 mousemove 500 250 "
                         "sleep 0.2 mousemove 780 240 sleep 0.3 mousemove 800 250 sleep 0.3 "
                         "mouseup 1"});
        harness->pump_until([&] { return outcome.has_value(); }, 15s);
        waitpid(pid, nullptr, 0);
        EXPECT_TRUE(target.dropped_on) << "the drop did not reach the target";
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(target.uris, c.reads == Reads::never ? std::vector<std::string>{}
                                                       : std::vector<std::string>{file_uri});
    }
    desktop.destroy("shelf-19");
}

// ---- hotkey ---------------------------------------------------------------------------

TEST(Shortcuts, GrabFiresOncePerPressAndBusyCombinationsFail) {
    VT_NEED_DISPLAY("xdotool");
    ShortcutService& shortcuts = harness->app().shortcuts();
    auto accelerator = shortcuts.parse("CmdOrCtrl+Shift+F9");
    ASSERT_TRUE(accelerator);
    int pressed = 0;
    int released = 0;
    ASSERT_TRUE(shortcuts.register_shortcut(*accelerator, [&](ShortcutState state) {
        (state == ShortcutState::pressed ? pressed : released) += 1;
    }));
    EXPECT_TRUE(shortcuts.is_registered(*accelerator));

    ASSERT_EQ(run_and_wait({"xdotool", "key", "ctrl+shift+F9"}), 0);
    EXPECT_TRUE(harness->pump_until([&] { return released == 1; }, 5s));
    harness->pump_for(100ms);
    EXPECT_EQ(pressed, 1);

    // The same keys named twice are counted: one release leaves the grab in place.
    ASSERT_TRUE(shortcuts.register_shortcut(
        *shortcuts.parse("Control+Shift+F9"),
        [&](ShortcutState state) { (state == ShortcutState::pressed ? pressed : released) += 1; }));
    ASSERT_TRUE(shortcuts.unregister_shortcut(*accelerator));
    EXPECT_TRUE(shortcuts.is_registered(*accelerator));
    ASSERT_EQ(run_and_wait({"xdotool", "key", "ctrl+shift+F9"}), 0);
    EXPECT_TRUE(harness->pump_until([&] { return pressed == 2; }, 5s));
    ASSERT_TRUE(shortcuts.unregister_shortcut(*accelerator));
    EXPECT_FALSE(shortcuts.is_registered(*accelerator));
    EXPECT_FALSE(shortcuts.unregister_shortcut(*accelerator));

    // A combination another client holds is a registration failure.
    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    KeyCode f10 = XKeysymToKeycode(other, XStringToKeysym("F10"));
    XGrabKey(other, f10, ControlMask | Mod1Mask, DefaultRootWindow(other), False, GrabModeAsync,
             GrabModeAsync);
    XSync(other, False);
    auto taken = shortcuts.register_shortcut(*shortcuts.parse("Ctrl+Alt+F10"), {});
    ASSERT_FALSE(taken);
    EXPECT_NE(taken.error().text.find("shortcut taken"), std::string::npos) << taken.error().text;
    EXPECT_FALSE(shortcuts.is_registered(*shortcuts.parse("Ctrl+Alt+F10")));
    XCloseDisplay(other);
}

// ---- clipboard ------------------------------------------------------------------------

TEST(Clipboard, ImageFromAnotherProcessReadsBackPixelForPixel) {
    VT_NEED_DISPLAY("xclip");
    const uint8_t alphas[] = {255, 128, 1, 0};
    GdkPixbuf* image = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 4, 2);
    guchar* pixels = gdk_pixbuf_get_pixels(image);
    int stride = gdk_pixbuf_get_rowstride(image);
    std::vector<uint8_t> expected;
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 4; ++x) {
            guchar* pixel = pixels + y * stride + x * 4;
            pixel[0] = static_cast<guchar>(10 + x * 50);
            pixel[1] = static_cast<guchar>(200 - y * 90);
            pixel[2] = static_cast<guchar>(x * 20 + y);
            pixel[3] = alphas[x];
            expected.insert(expected.end(), pixel, pixel + 4);
        }
    }
    std::string file = (harness->temp_dir() / "clip.png").string();
    ASSERT_TRUE(gdk_pixbuf_save(image, file.c_str(), "png", nullptr, nullptr));
    g_object_unref(image);
    int owner =
        spawn({"xclip", "-quiet", "-selection", "clipboard", "-t", "image/png", "-i", file});
    ASSERT_GT(owner, 0);
    Clipboard& clipboard = harness->app().clipboard();
    Result<RgbaImage> read = fail(ErrorKind::other, "not read");
    harness->pump_until(
        [&] {
            read = answer_of<RgbaImage>([&](auto done) { clipboard.request_image(done); });
            return read.has_value();
        },
        5s);
    kill(owner, SIGTERM);
    waitpid(owner, nullptr, 0);
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_EQ(read->width, 4u);
    EXPECT_EQ(read->height, 2u);
    EXPECT_EQ(read->pixels, expected);

    // Text the page writes reads back; with text only there is no image.
    ASSERT_TRUE(clipboard.write_text("plain words"));
    EXPECT_EQ(answer_of<std::string>([&](auto done) { clipboard.request_text(done); }),
              Result<std::string>("plain words"));
    auto no_image = answer_of<RgbaImage>([&](auto done) { clipboard.request_image(done); });
    ASSERT_FALSE(no_image);
    EXPECT_EQ(no_image.error().kind, ErrorKind::not_found);
}

// A program that takes the clipboard and then never answers (stuck, or stopped in a
// debugger): each read returns at once, nothing of the loop runs inside it, and it ends
// with the time limit's message instead of holding its caller.
TEST(Clipboard, AnOwnerThatNeverAnswersEndsTheReadAtTheTimeLimit) {
    VT_NEED_DISPLAY();
    Display* display = gdk_x11_get_default_xdisplay();
    Atom selection = XInternAtom(display, "CLIPBOARD", False);
    const ::Window before = XGetSelectionOwner(display, selection);
    struct Child {
        int pid;
        ~Child() {
            if (pid > 0) {
                kill(pid, SIGTERM);
                waitpid(pid, nullptr, 0);
            }
        }
    } owner{spawn({VT_SILENT_CLIPBOARD_OWNER_PATH})};
    ASSERT_GT(owner.pid, 0);
    ASSERT_TRUE(harness->pump_until([&] {
        ::Window now = XGetSelectionOwner(display, selection);
        return now != 0 && now != before;
    })) << "the silent owner never took the clipboard";
    Clipboard& clipboard = harness->app().clipboard();
    // Each read reports its failure; data where none can come is a failure of the test.
    auto failure_of = [](const auto& result) {
        return result ? Error{ErrorKind::other, "answered with data"} : result.error();
    };
    using Request = std::function<void(std::function<void(Error)>)>;
    const std::pair<const char*, Request> reads[] = {
        {"image",
         [&](auto failed) {
             clipboard.request_image([=](Result<RgbaImage> r) { failed(failure_of(r)); });
         }},
        {"text",
         [&](auto failed) {
             clipboard.request_text([=](Result<std::string> r) { failed(failure_of(r)); });
         }},
    };
    for (const auto& [what, request] : reads) {
        bool idle_ran = false;
        bool timer_ran = false;
        g_idle_add(
            +[](gpointer flag) { return *static_cast<bool*>(flag) = true, G_SOURCE_REMOVE; },
            &idle_ran);
        g_timeout_add(
            1, +[](gpointer flag) { return *static_cast<bool*>(flag) = true, G_SOURCE_REMOVE; },
            &timer_ran);
        std::optional<Error> failure;
        auto started = std::chrono::steady_clock::now();
        request([&](Error error) { failure = std::move(error); });
        auto returned = std::chrono::steady_clock::now();
        EXPECT_FALSE(idle_ran) << what << ": queued idle work ran inside the read";
        EXPECT_FALSE(timer_ran) << what << ": a timer ran inside the read";
        EXPECT_FALSE(failure) << what << ": answered before the owner could";
        // Far below the answer limit: the read was queued, not waited for (a loaded machine
        // can take a few hundred milliseconds to ask the owner).
        EXPECT_LT(returned - started, 1s) << what;

        ASSERT_TRUE(harness->pump_until([&] { return failure.has_value(); }, 15s)) << what;
        auto answered = std::chrono::steady_clock::now() - started;
        EXPECT_TRUE(idle_ran && timer_ran) << what;
        EXPECT_EQ(failure->kind, ErrorKind::timed_out) << what;
        EXPECT_EQ(failure->text, "The clipboard owner did not answer.") << what;
        EXPECT_GE(answered, kClipboardAnswerLimit - 50ms) << what;
        EXPECT_LT(answered, kClipboardAnswerLimit + 2s) << what;
    }
}

// ---- dialogs --------------------------------------------------------------------------

GtkWindow* shown_folder_chooser() {
    GtkWindow* found = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item; item = item->next) {
        if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) &&
            gtk_widget_get_mapped(GTK_WIDGET(item->data))) {
            found = GTK_WINDOW(item->data);
        }
    }
    g_list_free(toplevels);
    return found;
}

bool inside(const GdkRectangle& inner, const GdkRectangle& outer) {
    return inner.x >= outer.x && inner.y >= outer.y &&
           inner.x + inner.width <= outer.x + outer.width &&
           inner.y + inner.height <= outer.y + outer.height;
}

// The folder chooser opens in the home folder, where a folder can be chosen (in the list
// of recent files no typed path can), and fits the monitor whatever size the last one
// was left at and wherever its shelf stands.
TEST(Dialogs, TheFolderChooserOpensAtHomeInsideTheMonitor) {
    VT_NEED_DISPLAY();
    LinuxDesktop& desktop = harness->desktop();
    GSettings* chooser_settings = g_settings_new("org.gtk.Settings.FileChooser");
    struct Case {
        const char* what;
        int shelf_x, shelf_y;
        int kept_width, kept_height;  // the size the last chooser was left at; 0: none
    };
    const Case cases[] = {
        {"a shelf in the middle, no size kept", 470, 270, 0, 0},
        {"a shelf in the bottom-right corner", 932, 532, 0, 0},
        {"a shelf in the top-left corner, a huge size kept", 8, 8, 3000, 2000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.kept_width) {
            g_settings_set(chooser_settings, "window-size", "(ii)", c.kept_width, c.kept_height);
        } else {
            g_settings_reset(chooser_settings, "window-size");
        }
        WindowAttributes attributes = shelf("shelf-15");
        attributes.x = c.shelf_x;
        attributes.y = c.shelf_y;
        ASSERT_TRUE(desktop.create_window(attributes));
        harness->pump_until(
            [&] { return gtk_widget_get_mapped(GTK_WIDGET(desktop.gtk_window("shelf-15"))); });

        std::mutex mutex;
        std::optional<std::optional<std::string>> answer;
        harness->app().dialogs().pick_folder("shelf-15", "",
                                             [&](std::optional<std::string> chosen) {
                                                 std::lock_guard lock(mutex);
                                                 answer = chosen;
                                             });
        GtkWindow* chooser = nullptr;
        ASSERT_TRUE(harness->pump_until([&] { return (chooser = shown_folder_chooser()); }));
        GdkRectangle work{};
        gdk_monitor_get_workarea(
            gdk_display_get_monitor_at_window(
                gdk_display_get_default(),
                gtk_widget_get_window(GTK_WIDGET(desktop.gtk_window("shelf-15")))),
            &work);
        GdkRectangle frame{};
        EXPECT_TRUE(harness->pump_until(
            [&] {
                gdk_window_get_frame_extents(gtk_widget_get_window(GTK_WIDGET(chooser)), &frame);
                return inside(frame, work);
            },
            3s))
            << frame.width << " x " << frame.height << " at " << frame.x << ", " << frame.y;
        std::string home = g_get_home_dir();
        std::string folder;
        EXPECT_TRUE(harness->pump_until(
            [&] {
                gchar* current = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(chooser));
                folder = current ? current : "";
                g_free(current);
                return folder == home;
            },
            3s))
            << folder;

        // Select with nothing else chosen answers the folder it shows.
        gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
        EXPECT_TRUE(harness->pump_until([&] {
            std::lock_guard lock(mutex);
            return answer.has_value();
        }));
        {
            std::lock_guard lock(mutex);
            EXPECT_EQ(answer, std::optional<std::optional<std::string>>(home));
        }
        desktop.destroy("shelf-15");
        harness->pump_until([&] { return !desktop.has_window("shelf-15"); });
    }
    g_settings_reset(chooser_settings, "window-size");
    g_object_unref(chooser_settings);
}

// Under a window manager that frames it and with a panel along the bottom, the chooser's
// frame, title bar and borders included, stays inside the work area of its monitor.
TEST(Dialogs, TheFolderChoosersFrameStaysInsideTheWorkAreaUnderAWindowManager) {
    VT_NEED_DISPLAY("openbox");
    LinuxDesktop& desktop = harness->desktop();
    const char* argv[] = {"openbox", nullptr};
    GPid openbox = 0;
    ASSERT_TRUE(g_spawn_async(nullptr, const_cast<char**>(argv), nullptr,
                              GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                          G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                              nullptr, nullptr, &openbox, nullptr));
    struct Stop {
        GPid pid;
        ~Stop() {
            ::kill(pid, SIGTERM);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    } stop{openbox};
    GdkScreen* screen = gdk_screen_get_default();
    ASSERT_TRUE(harness->pump_until(
        [&] { return std::string(gdk_x11_screen_get_window_manager_name(screen)) != "unknown"; },
        25s));

    // A moment for the window manager to take the screen's windows.
    harness->pump_until([] { return false; }, 500ms);
    // A panel 60 pixels high along the bottom of the screen.
    const int screen_width = gdk_screen_get_width(screen);
    const int screen_height = gdk_screen_get_height(screen);
    GtkWidget* panel = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_type_hint(GTK_WINDOW(panel), GDK_WINDOW_TYPE_HINT_DOCK);
    gtk_window_set_default_size(GTK_WINDOW(panel), screen_width, 60);
    gtk_window_move(GTK_WINDOW(panel), 0, screen_height - 60);
    gtk_widget_show(panel);
    harness->pump_until([&] { return gtk_widget_get_mapped(panel); });
    {
        gulong strut[12] = {0, 0, 0, 60, 0, 0, 0, 0, 0, 0, 0, gulong(screen_width - 1)};
        for (auto [name, count] :
             {std::pair{"_NET_WM_STRUT_PARTIAL", 12}, std::pair{"_NET_WM_STRUT", 4}}) {
            gdk_property_change(gtk_widget_get_window(panel), gdk_atom_intern(name, FALSE),
                                gdk_atom_intern("CARDINAL", FALSE), 32, GDK_PROP_MODE_REPLACE,
                                reinterpret_cast<const guchar*>(strut), count);
        }
    }
    GdkMonitor* monitor = gdk_display_get_primary_monitor(gdk_display_get_default());
    if (!monitor) {
        monitor = gdk_display_get_monitor(gdk_display_get_default(), 0);
    }
    GdkRectangle work{};
    ASSERT_TRUE(harness->pump_until(
        [&] {
            gdk_monitor_get_workarea(monitor, &work);
            if (work.height == screen_height - 60) {
                return true;
            }
            return false;
        },
        // GDK asks again whether a window manager runs only 15 s after it last found none.
        25s))
        << "the panel took no room: " << work.height;

    for (auto [x, y] : {std::pair{screen_width / 2 - 170, screen_height / 2 - 130},
                        std::pair{screen_width - 348, screen_height - 330}}) {
        SCOPED_TRACE(fmt::format("a shelf at {}, {}", x, y));
        WindowAttributes attributes = shelf("shelf-16");
        attributes.x = x;
        attributes.y = y;
        ASSERT_TRUE(desktop.create_window(attributes));
        harness->pump_until(
            [&] { return gtk_widget_get_mapped(GTK_WIDGET(desktop.gtk_window("shelf-16"))); });
        std::atomic<bool> answered{false};
        harness->app().dialogs().pick_folder("shelf-16", "",
                                             [&](std::optional<std::string>) { answered = true; });
        GtkWindow* chooser = nullptr;
        ASSERT_TRUE(harness->pump_until([&] { return (chooser = shown_folder_chooser()); }));
        GdkRectangle frame{};
        auto framed_inside = [&] {
            gdk_window_get_frame_extents(gtk_widget_get_window(GTK_WIDGET(chooser)), &frame);
            int width = 0;
            int height = 0;
            gtk_window_get_size(chooser, &width, &height);
            // Framed: the window manager's title bar is part of what must fit.
            return frame.height > height && inside(frame, work);
        };
        EXPECT_TRUE(harness->pump_until(framed_inside, 5s))
            << frame.width << " x " << frame.height << " at " << frame.x << ", " << frame.y
            << " in a work area of " << work.width << " x " << work.height;
        // It stays there.
        harness->pump_until([] { return false; }, 500ms);
        EXPECT_TRUE(framed_inside()) << frame.height << " at " << frame.y;
        gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
        harness->pump_until([&] { return answered.load(); });
        desktop.destroy("shelf-16");
        harness->pump_until([&] { return !desktop.has_window("shelf-16"); });
    }
    gtk_widget_destroy(panel);
}

// ---- tray -----------------------------------------------------------------------------

TEST(Tray, MenuModelIsWalkedAndItsItemsActivate) {
    VT_NEED_DISPLAY();
    GdkPixbuf* glyph = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 44, 44);
    gdk_pixbuf_fill(glyph, 0x000000c0);
    gchar* buffer = nullptr;
    gsize length = 0;
    ASSERT_TRUE(gdk_pixbuf_save_to_buffer(glyph, &buffer, &length, "png", nullptr, nullptr));
    std::string png(buffer, length);
    g_free(buffer);
    g_object_unref(glyph);

    auto* tray = dynamic_cast<linux_backend::LinuxTray*>(&harness->app().tray());
    ASSERT_NE(tray, nullptr);
    std::vector<std::string> chosen;
    tray->on_menu_event([&](const std::string& id) { chosen.push_back(id); });
    std::vector<TrayMenuItem> menu = {
        {"show", "Show Shelf at Cursor", "CmdOrCtrl+Shift+D"},
        {"new", "New Shelf", ""},
        {"", "", "", true},
        {"quit", "Quit Vantorelk", ""},
    };
    ASSERT_TRUE(tray->create("main", menu, png, true, true, "Vantorelk \u2014 drag files here"));
    EXPECT_FALSE(tray->create("main", menu, png, true, true, "again"));
    EXPECT_EQ(std::string(app_indicator_get_title(tray->indicator())),
              "Vantorelk \u2014 drag files here");
    EXPECT_FALSE(harness->app().tray().create("other", menu, "not a png", false, true, "x"));

    GList* children =
        gtk_container_get_children(GTK_CONTAINER(app_indicator_get_menu(tray->indicator())));
    ASSERT_EQ(g_list_length(children), 4u);
    // Each item's texts as drawn: its text, then its accelerator as the page spells it.
    auto texts_of = [](GtkWidget* item) {
        std::vector<std::string> texts;
        GtkWidget* row = gtk_bin_get_child(GTK_BIN(item));
        GList* parts = gtk_container_get_children(GTK_CONTAINER(row));
        for (GList* part = parts; part; part = part->next) {
            texts.emplace_back(gtk_label_get_text(GTK_LABEL(part->data)));
        }
        g_list_free(parts);
        return texts;
    };
    std::vector<std::vector<std::string>> labels;
    for (GList* child = children; child; child = child->next) {
        GtkWidget* item = GTK_WIDGET(child->data);
        labels.push_back(GTK_IS_SEPARATOR_MENU_ITEM(item) ? std::vector<std::string>{"---"}
                                                          : texts_of(item));
    }
    using Texts = std::vector<std::string>;
    EXPECT_EQ(labels, (std::vector<Texts>{{"Show Shelf at Cursor", "Ctrl+Shift+D"},
                                          {"New Shelf", ""},
                                          {"---"},
                                          {"Quit Vantorelk", ""}}));
    // The keys a dbusmenu panel shows beside an item: those of its one accelerator closure.
    auto panel_keys = [](GtkWidget* item) -> std::string {
        GList* closures = gtk_widget_list_accel_closures(item);
        std::string keys;
        if (closures && !closures->next) {
            GtkAccelGroup* group =
                gtk_accel_group_from_accel_closure(static_cast<GClosure*>(closures->data));
            GtkAccelKey* key = gtk_accel_group_find(
                group,
                +[](GtkAccelKey*, GClosure* closure, gpointer wanted) -> gboolean {
                    return closure == wanted;
                },
                closures->data);
            gchar* name = key ? gtk_accelerator_name(key->accel_key, key->accel_mods) : nullptr;
            keys = name ? name : "";
            g_free(name);
        } else if (closures) {
            keys = "several";
        }
        g_list_free(closures);
        return keys;
    };
    EXPECT_EQ(panel_keys(GTK_WIDGET(g_list_nth_data(children, 0))), "<Primary><Shift>d");
    EXPECT_EQ(panel_keys(GTK_WIDGET(g_list_nth_data(children, 1))), "");
    // A changed hotkey shows at once, in the menu and to the panel.
    EXPECT_TRUE(tray->set_accelerator("show", "Super+Alt+K"));
    EXPECT_EQ(texts_of(GTK_WIDGET(g_list_nth_data(children, 0))),
              (Texts{"Show Shelf at Cursor", "Win+Alt+K"}));
    EXPECT_EQ(panel_keys(GTK_WIDGET(g_list_nth_data(children, 0))), "<Alt><Super>k");
    EXPECT_FALSE(tray->set_accelerator("nothing", "Alt+K"));

    gtk_menu_item_activate(GTK_MENU_ITEM(g_list_nth_data(children, 3)));
    gtk_menu_item_activate(GTK_MENU_ITEM(g_list_nth_data(children, 0)));
    g_list_free(children);
    EXPECT_EQ(chosen, (std::vector<std::string>{"quit", "show"}));
}

TEST(Tray, TemplateIconShowsOnLightAndDarkPanels) {
    // A black square with a soft edge on a clear 44 x 44 image.
    GdkPixbuf* glyph = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 44, 44);
    gdk_pixbuf_fill(glyph, 0x00000000);
    guchar* in = gdk_pixbuf_get_pixels(glyph);
    const int in_stride = gdk_pixbuf_get_rowstride(glyph);
    for (int y = 10; y < 30; ++y) {
        for (int x = 10; x < 30; ++x) {
            in[y * in_stride + x * 4 + 3] = x == 10 ? 0x80 : 0xFF;
        }
    }
    GdkPixbuf* icon = linux_backend::tray_icon_image(glyph);
    g_object_unref(glyph);
    const guchar* out = gdk_pixbuf_read_pixels(icon);
    const int stride = gdk_pixbuf_get_rowstride(icon);
    auto grey = [&](int x, int y) { return out[y * stride + x * 4]; };
    auto alpha = [&](int x, int y) { return out[y * stride + x * 4 + 3]; };
    struct Case {
        const char* what;
        int x, y;
        int min_grey, max_grey, min_alpha, max_alpha;
    };
    const Case cases[] = {
        {"inside the glyph: dark, for light panels", 20, 20, 0, 0x40, 0xFF, 0xFF},
        {"the rim beside it: light, for dark panels", 29 + 2, 20, 0xE0, 0xFF, 0xFF, 0xFF},
        {"a half-clear edge: between", 10, 20, 0x60, 0xB0, 0xFF, 0xFF},
        {"away from it: clear", 3, 3, 0, 0xFF, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_GE(grey(c.x, c.y), c.min_grey) << c.what;
        EXPECT_LE(grey(c.x, c.y), c.max_grey) << c.what;
        EXPECT_GE(alpha(c.x, c.y), c.min_alpha) << c.what;
        EXPECT_LE(alpha(c.x, c.y), c.max_alpha) << c.what;
    }
    g_object_unref(icon);
}

// ---- file icons -----------------------------------------------------------------------

TEST(FileIcons, RenderedAsPngOfTheAskedSize) {
    VT_NEED_DISPLAY();
    std::string file = (harness->temp_dir() / "notes.txt").string();
    std::ofstream(file) << "text";
    auto png = harness->app().icons().render_png(file, 48);
    if (!png)
        GTEST_SKIP() << "no icon theme installed: " << png.error().text;
    GInputStream* stream = g_memory_input_stream_new_from_data(png->data(), png->size(), nullptr);
    GdkPixbuf* decoded = gdk_pixbuf_new_from_stream(stream, nullptr, nullptr);
    g_object_unref(stream);
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(decoded), 48);
    g_object_unref(decoded);
    EXPECT_FALSE(harness->app().icons().render_png(file, 0));
}

}  // namespace
}  // namespace vt::linux_test
