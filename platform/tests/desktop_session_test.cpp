/*
 * Tests the desktop-session side of global shortcuts: reading the session kind from its variables,
 * portal trigger spelling, the notices shown to the user, and SessionShortcutService. That service
 * uses X11 key grabs on an X11 session and a GlobalShortcuts portal on Wayland, falling back to
 * the grabs when the portal refuses. FakeGrabs keeps the registered combinations as canonical
 * text; FakePortal holds each bind until the test calls answer_all, so a test can change shortcuts
 * while an answer is still on its way. Notices pass through a callback into a vector the test
 * reads.
 */
#include "platform/common/desktop_session.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "platform/common/accelerator.h"

namespace vt {
namespace {

TEST(DesktopSession, ReadFromTheSessionVariables) {
    struct Case {
        const char* type;
        const char* wayland_display;
        const char* desktops;
        DesktopSession expected;
    };
    // An explicit type decides Wayland, in any letter case, with "x11" beating a set display;
    // without a type a display name means Wayland; empty strings count as unset. The desktop list
    // is colon separated and matched by whole entry, so "GNOME-Flashback" is other.
    const Case cases[] = {
        {"wayland", nullptr, "KDE", {true, DesktopKind::kde}},
        {"x11", "wayland-0", "GNOME", {false, DesktopKind::gnome}},
        {nullptr, "wayland-0", "ubuntu:GNOME", {true, DesktopKind::gnome}},
        {"", "", "kde", {false, DesktopKind::kde}},
        {"Wayland", nullptr, "GNOME-Flashback:Unity", {true, DesktopKind::other}},
        {nullptr, nullptr, nullptr, {false, DesktopKind::other}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(describe_desktop_session(c.type, c.wayland_display, c.desktops), c.expected)
            << (c.desktops ? c.desktops : "(none)");
    }
}

// Modifiers become upper-case names in the order CTRL, ALT, SHIFT, LOGO; a letter becomes its
// lower-case keysym and Space becomes "space", while F12, 7 and Up stay as written.
TEST(DesktopSession, PortalTriggersUseKeysymNames) {
    const std::pair<const char*, const char*> cases[] = {
        {"CmdOrCtrl+Shift+D", "CTRL+SHIFT+d"},
        {"Super+Ctrl+Alt+Shift+Space", "CTRL+ALT+SHIFT+LOGO+space"},
        {"Alt+F12", "ALT+F12"},
        {"Ctrl+7", "CTRL+7"},
        {"Shift+Up", "SHIFT+Up"},
    };
    for (auto [text, trigger] : cases) {
        EXPECT_EQ(portal_trigger(*parse_accelerator(text)), trigger) << text;
    }
}

// The KDE notice shows the shortcut in display text and names the legacy X11 setting; the GNOME
// one names the program path and puts the step to take in its first line. Only the GNOME tray
// notice mentions the AppIndicator extension.
TEST(DesktopSession, NoticesNameTheFixOfTheirDesktop) {
    const std::string kde = hotkey_reach_notice(DesktopKind::kde, "CmdOrCtrl+Shift+D", "/opt/v");
    EXPECT_NE(kde.find("Ctrl+Shift+D"), std::string::npos) << kde;
    EXPECT_NE(kde.find("System Settings → Legacy X11 App Support"), std::string::npos) << kde;
    const std::string gnome =
        hotkey_reach_notice(DesktopKind::gnome, "Ctrl+Shift+D", "/opt/vantorelk/bin/vantorelk");
    EXPECT_NE(gnome.find("Custom Shortcuts with the command /opt/vantorelk/bin/vantorelk"),
              std::string::npos)
        << gnome;
    // A banner shows the first line only: the fix comes first.
    EXPECT_TRUE(
        gnome.starts_with("Add Ctrl+Shift+D to Custom Shortcuts with the command "
                          "/opt/vantorelk/bin/vantorelk"))
        << gnome;
    EXPECT_NE(tray_missing_notice(DesktopKind::gnome).find("AppIndicator extension"),
              std::string::npos);
    EXPECT_EQ(tray_missing_notice(DesktopKind::kde).find("AppIndicator"), std::string::npos);
}

// Key grabs that remember what they hold.
class FakeGrabs final : public ShortcutService {
  public:
    Result<Accelerator> parse(std::string_view text) override { return parse_accelerator(text); }
    Status register_shortcut(const Accelerator& accelerator, ShortcutHandler) override {
        held.insert(format_accelerator(accelerator));
        return {};
    }
    Status unregister_shortcut(const Accelerator& accelerator) override {
        if (!held.erase(format_accelerator(accelerator))) {
            return fail(ErrorKind::not_found, "not registered");
        }
        return {};
    }
    bool is_registered(const Accelerator& accelerator) override {
        return held.contains(format_accelerator(accelerator));
    }
    std::set<std::string> held;
};

// A portal that answers only when the test lets it: then it binds what it was given,
// except the triggers in `taken`, or refuses with `refusal`.
class FakePortal final : public ShortcutPortal {
  public:
    void bind(const std::vector<PortalShortcut>& shortcuts,
              std::function<void(PortalBinding)> done) override {
        EXPECT_FALSE(pending) << "a bind asked for while another was under way";
        std::set<std::string> ids;
        for (const PortalShortcut& shortcut : shortcuts) {
            ids.insert(shortcut.id);
        }
        sets.push_back(ids);
        // Captures the shortcuts by value, so the answer covers exactly what this bind asked for
        // even if the service changes its set meanwhile.
        pending = [this, shortcuts, done = std::move(done)] {
            if (refusal) {
                done(fail(*refusal));
                return;
            }
            std::map<std::string, std::string> bound;
            for (const PortalShortcut& shortcut : shortcuts) {
                bound[shortcut.id] = taken.contains(shortcut.trigger) ? "" : shortcut.trigger;
            }
            done(bound);
        };
    }
    void on_activated(std::function<void(const std::string&, ShortcutState)> handler) override {
        press = std::move(handler);
    }
    // Answers the bind under way and every bind its answer leads to.
    void answer_all() {
        // A loop, because an answer can make the service ask for another bind from inside `done`;
        // `pending` is cleared before the call so that nested bind passes the one-at-a-time check.
        while (pending) {
            auto answer = std::exchange(pending, nullptr);
            answer();
        }
    }
    std::optional<Error> refusal;
    std::set<std::string> taken;
    std::vector<std::set<std::string>> sets;  // every set asked for, in order
    std::function<void()> pending;
    std::function<void(const std::string&, ShortcutState)> press;
};

// `service` is declared last, so grabs, portal and notices are built before its initializer uses
// them; the notice callback captures `this`, so a Session must stay where it was built.
struct Session {
    explicit Session(DesktopSession session)
        : service(session, grabs, portal, "/usr/bin/vantorelk",
                  [this](const std::string& text) { notices.push_back(text); }) {}
    std::shared_ptr<FakeGrabs> grabs = std::make_shared<FakeGrabs>();
    std::shared_ptr<FakePortal> portal = std::make_shared<FakePortal>();
    std::vector<std::string> notices;
    SessionShortcutService service;
};

// Dereferences without a check, so only valid texts go through here.
Accelerator keys(const char* text) {
    return *parse_accelerator(text);
}

using Set = std::set<std::string>;

// On X11 the grabs take the shortcut at once and the portal is never asked.
TEST(SessionShortcuts, AnX11SessionUsesOnlyTheGrabs) {
    Session s({false, DesktopKind::gnome});
    ASSERT_TRUE(s.service.register_shortcut(keys("Ctrl+Shift+D"), nullptr));
    EXPECT_TRUE(s.grabs->held.contains("Ctrl+Shift+D"));
    EXPECT_TRUE(s.portal->sets.empty());
    EXPECT_TRUE(s.notices.empty());
}

// Portal ids are canonical texts and every change sends the whole set; while Ctrl+Shift+D is
// replaced, the middle set still holds it, so no moment has neither. Presses reach the handler by
// id, and an id no longer bound is ignored.
TEST(SessionShortcuts, ThePortalReplacesWithoutAGapAndPressesReachTheHandler) {
    Session s({true, DesktopKind::kde});
    std::vector<std::string> pressed;
    auto handler_for = [&](std::string name) {
        return [&pressed, name](ShortcutState state) {
            if (state == ShortcutState::pressed)
                pressed.push_back(name);
        };
    };
    ASSERT_TRUE(s.service.register_shortcut(keys("Ctrl+Shift+D"), handler_for("old")));
    s.portal->answer_all();
    ASSERT_TRUE(s.service.register_shortcut(keys("Alt+F5"), handler_for("new")));
    s.portal->answer_all();
    ASSERT_TRUE(s.service.unregister_shortcut(keys("Ctrl+Shift+D")));
    s.portal->answer_all();
    EXPECT_EQ(s.portal->sets,
              (std::vector<Set>{{"Ctrl+Shift+D"}, {"Ctrl+Shift+D", "Alt+F5"}, {"Alt+F5"}}));
    EXPECT_TRUE(s.grabs->held.empty());  // the portal alone: no press arrives twice
    EXPECT_TRUE(s.service.is_registered(keys("Alt+F5")));
    EXPECT_FALSE(s.service.is_registered(keys("Ctrl+Shift+D")));

    s.portal->press("Alt+F5", ShortcutState::pressed);
    s.portal->press("Ctrl+Shift+D", ShortcutState::pressed);  // no longer bound
    EXPECT_EQ(pressed, std::vector<std::string>{"new"});
    EXPECT_TRUE(s.notices.empty());
}

// A slow portal holds nothing up: the shortcut is taken at once, changes made meanwhile
// wait for its answer and go out as one set.
TEST(SessionShortcuts, NothingWaitsForThePortalAndChangesMeanwhileGoOutTogether) {
    // The bind for Ctrl+Shift+D is still unanswered, yet the shortcut counts as registered; the
    // two changes made meanwhile leave one second bind, {"Alt+F5"}.
    Session s({true, DesktopKind::kde});
    ASSERT_TRUE(s.service.register_shortcut(keys("Ctrl+Shift+D"), nullptr));
    EXPECT_TRUE(s.service.is_registered(keys("Ctrl+Shift+D")));
    ASSERT_TRUE(s.service.register_shortcut(keys("Alt+F5"), nullptr));
    ASSERT_TRUE(s.service.unregister_shortcut(keys("Ctrl+Shift+D")));
    EXPECT_EQ(s.portal->sets, std::vector<Set>{{"Ctrl+Shift+D"}});  // one bind under way
    s.portal->answer_all();
    EXPECT_EQ(s.portal->sets, (std::vector<Set>{{"Ctrl+Shift+D"}, {"Alt+F5"}}));
    EXPECT_TRUE(s.service.is_registered(keys("Alt+F5")));
    EXPECT_FALSE(s.service.is_registered(keys("Ctrl+Shift+D")));
    EXPECT_TRUE(s.grabs->held.empty());
    EXPECT_TRUE(s.notices.empty());
}

// Taken triggers are in portal spelling. When the answer leaves Alt+F5 unbound, the service asks
// again for the last set that worked and names the combination in one notice.
TEST(SessionShortcuts, ATakenCombinationIsReportedAndTheOldOneComesBack) {
    Session s({true, DesktopKind::kde});
    ASSERT_TRUE(s.service.register_shortcut(keys("Ctrl+Shift+D"), nullptr));
    s.portal->answer_all();
    s.portal->taken.insert("ALT+F5");
    // A replacement as the settings make it: the new one first, then the old one goes.
    ASSERT_TRUE(s.service.register_shortcut(keys("Alt+F5"), nullptr));
    ASSERT_TRUE(s.service.unregister_shortcut(keys("Ctrl+Shift+D")));
    s.portal->answer_all();
    EXPECT_EQ(s.portal->sets.back(), Set{"Ctrl+Shift+D"});
    EXPECT_TRUE(s.service.is_registered(keys("Ctrl+Shift+D")));
    EXPECT_FALSE(s.service.is_registered(keys("Alt+F5")));
    ASSERT_EQ(s.notices.size(), 1u);
    EXPECT_NE(s.notices[0].find("Alt+F5"), std::string::npos) << s.notices[0];
    EXPECT_NE(s.notices[0].find("shortcut taken"), std::string::npos) << s.notices[0];

    // Taken as the first one: nothing stays bound.
    Session first({true, DesktopKind::kde});
    first.portal->taken.insert("CTRL+SHIFT+d");
    ASSERT_TRUE(first.service.register_shortcut(keys("Ctrl+Shift+D"), nullptr));
    first.portal->answer_all();
    EXPECT_TRUE(first.portal->sets.back().empty());
    EXPECT_FALSE(first.service.is_registered(keys("Ctrl+Shift+D")));
    EXPECT_TRUE(first.grabs->held.empty());
    ASSERT_EQ(first.notices.size(), 1u);
    EXPECT_NE(first.notices[0].find("shortcut taken"), std::string::npos) << first.notices[0];
}

// A refusal moves the shortcuts to the grabs only once the answer arrives, with a single notice
// naming the KDE setting.
TEST(SessionShortcuts, WithoutAPortalTheGrabsServeAndTheUserIsToldOnce) {
    Session silent({true, DesktopKind::kde});
    silent.portal->refusal = Error{ErrorKind::timed_out, "the portal did not answer"};
    ASSERT_TRUE(silent.service.register_shortcut(keys("Ctrl+Shift+D"), nullptr));
    EXPECT_TRUE(silent.grabs->held.empty());  // not before the portal's answer
    silent.portal->answer_all();
    EXPECT_TRUE(silent.grabs->held.contains("Ctrl+Shift+D"));
    ASSERT_EQ(silent.notices.size(), 1u);
    EXPECT_NE(silent.notices[0].find("Legacy X11 App Support"), std::string::npos);

    // Changes made while the first answer was on its way reach the grabs with it.
    Session s({true, DesktopKind::gnome});
    s.portal->refusal = Error{ErrorKind::unsupported, "no GlobalShortcuts portal"};
    ASSERT_TRUE(s.service.register_shortcut(keys("Ctrl+Shift+D"), nullptr));
    ASSERT_TRUE(s.service.register_shortcut(keys("Super+F1"), nullptr));
    s.portal->answer_all();
    ASSERT_TRUE(s.service.register_shortcut(keys("Alt+F5"), nullptr));
    ASSERT_TRUE(s.service.unregister_shortcut(keys("Ctrl+Shift+D")));
    EXPECT_EQ(s.grabs->held, (Set{"Super+F1", "Alt+F5"}));
    EXPECT_EQ(s.portal->sets.size(), 1u);  // the portal is not asked again
    ASSERT_EQ(s.notices.size(), 1u);
    EXPECT_NE(s.notices[0].find("with the command /usr/bin/vantorelk"), std::string::npos);
}

// Once the user's own desktop shortcut runs the program, the notice of its fix is not
// repeated at every start.
TEST(SessionShortcuts, NoNoticeWhileADesktopShortcutRunsTheProgram) {
    // The sixth argument tells whether a desktop shortcut already runs the program; when it does,
    // the grabs still take the shortcut but no notice is given.
    for (const bool runs : {false, true}) {
        SCOPED_TRACE(runs ? "a custom shortcut runs the program" : "none runs it");
        auto grabs = std::make_shared<FakeGrabs>();
        auto portal = std::make_shared<FakePortal>();
        portal->refusal = Error{ErrorKind::unsupported, "no GlobalShortcuts portal"};
        std::vector<std::string> notices;
        SessionShortcutService service(
            {true, DesktopKind::gnome}, grabs, portal, "/usr/bin/vantorelk",
            [&](const std::string& text) { notices.push_back(text); }, [runs] { return runs; });
        ASSERT_TRUE(service.register_shortcut(keys("Ctrl+Shift+D"), nullptr));
        portal->answer_all();
        EXPECT_TRUE(grabs->held.contains("Ctrl+Shift+D"));
        EXPECT_EQ(notices.size(), runs ? 0u : 1u);
    }
}

// The refusal stays set, so the bind asking for the old set back is refused too, and the service
// then stops asking; once the portal has worked, a refusal brings no fallback to the grabs, the
// old set is still reported registered and one notice quotes the portal's error.
TEST(SessionShortcuts, APortalThatFailsLaterReportsItsErrorAndKeepsTheSet) {
    Session s({true, DesktopKind::kde});
    ASSERT_TRUE(s.service.register_shortcut(keys("Ctrl+Shift+D"), nullptr));
    s.portal->answer_all();
    s.portal->refusal = Error{ErrorKind::timed_out, "the portal did not answer"};
    ASSERT_TRUE(s.service.register_shortcut(keys("Alt+F5"), nullptr));
    s.portal->answer_all();
    // Asked once for the new set and once for the old one back, then left alone.
    EXPECT_EQ(s.portal->sets,
              (std::vector<Set>{{"Ctrl+Shift+D"}, {"Ctrl+Shift+D", "Alt+F5"}, {"Ctrl+Shift+D"}}));
    EXPECT_TRUE(s.grabs->held.empty());
    EXPECT_TRUE(s.service.is_registered(keys("Ctrl+Shift+D")));
    EXPECT_FALSE(s.service.is_registered(keys("Alt+F5")));
    ASSERT_EQ(s.notices.size(), 1u);
    EXPECT_NE(s.notices[0].find("Alt+F5 could not be set: the portal did not answer"),
              std::string::npos)
        << s.notices[0];
}

}  // namespace
}  // namespace vt
