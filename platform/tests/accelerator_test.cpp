/*
 * Table-driven tests of the shortcut text functions: parse_accelerator turns text into an
 * Accelerator or an error whose text is compared word for word, format_accelerator gives the
 * canonical text back, and accelerator_display_text rewrites raw text for display without parsing
 * it. Each test walks its table and reports the failing input with the result.
 */
#include "platform/common/accelerator.h"

#include <gtest/gtest.h>

namespace vt {
namespace {

// Arguments follow the Accelerator field order, so a case reads as super, ctrl, alt, shift, then
// the key in its canonical spelling.
Accelerator combo(bool super, bool ctrl, bool alt, bool shift, std::string key) {
    return Accelerator{super, ctrl, alt, shift, std::move(key)};
}

// One text the parser must accept, with the exact value it must produce.
struct Accepted {
    std::string text;
    Accelerator expected;
};

// The CmdOrCtrl family in all four spellings sets ctrl, never super; Cmd, Command and Super set
// super, Option sets alt. Key names come out canonical: letters upper case, "f24" as "F24",
// "ArrowUp" as "Up", "Esc" as "Escape", "Return" as "Enter".
TEST(ParseAccelerator, AcceptsEveryModifierSpellingAndKeyKind) {
    const Accepted cases[] = {
        {"CmdOrCtrl+Shift+D", combo(false, true, false, true, "D")},
        {"CommandOrControl+D", combo(false, true, false, false, "D")},
        {"CommandOrCtrl+D", combo(false, true, false, false, "D")},
        {"CmdOrControl+D", combo(false, true, false, false, "D")},
        {"Ctrl+D", combo(false, true, false, false, "D")},
        {"Control+D", combo(false, true, false, false, "D")},
        {"Cmd+D", combo(true, false, false, false, "D")},
        {"Command+D", combo(true, false, false, false, "D")},
        {"Super+D", combo(true, false, false, false, "D")},
        {"Alt+D", combo(false, false, true, false, "D")},
        {"Option+D", combo(false, false, true, false, "D")},
        {"Super+Ctrl+Alt+Shift+Z", combo(true, true, true, true, "Z")},
        {"Shift+Ctrl+A", combo(false, true, false, true, "A")},  // modifiers in any order
        {"ctrl+shift+d", combo(false, true, false, true, "D")},  // letter case is free
        {"Ctrl+0", combo(false, true, false, false, "0")},
        {"Ctrl+9", combo(false, true, false, false, "9")},
        {"Ctrl+F1", combo(false, true, false, false, "F1")},
        {"F12", combo(false, false, false, false, "F12")},
        {"Alt+f24", combo(false, false, true, false, "F24")},
        {"Ctrl+Space", combo(false, true, false, false, "Space")},
        {"Ctrl+Up", combo(false, true, false, false, "Up")},
        {"Ctrl+Down", combo(false, true, false, false, "Down")},
        {"Ctrl+Left", combo(false, true, false, false, "Left")},
        {"Ctrl+Right", combo(false, true, false, false, "Right")},
        {"Ctrl+ArrowUp", combo(false, true, false, false, "Up")},
        {"Ctrl+Esc", combo(false, true, false, false, "Escape")},
        {"Ctrl+Return", combo(false, true, false, false, "Enter")},
    };
    // ASSERT stops at the first refusal and prints the parser's own message, which is only
    // readable because the result failed; EXPECT lets the other cases still run.
    for (const auto& [text, expected] : cases) {
        auto parsed = parse_accelerator(text);
        ASSERT_TRUE(parsed.has_value()) << text << ": " << parsed.error().text;
        EXPECT_EQ(*parsed, expected) << text;
    }
}

// Compares whole Result values: since CmdOrCtrl means ctrl here, the Cmd text must give a
// different combination.
TEST(ParseAccelerator, TwoTextsForOneCombinationParseAlike) {
    EXPECT_EQ(parse_accelerator("CmdOrCtrl+Shift+D"), parse_accelerator("Ctrl+Shift+D"));
    EXPECT_NE(parse_accelerator("Cmd+Shift+D"), parse_accelerator("Ctrl+Shift+D"));
}

// One text the parser must refuse, with its exact message.
struct Refused {
    std::string text;
    std::string message;
};

// Whitespace alone counts as empty; an empty part is reported before any order or key check;
// function keys run F1 to F24 with no leading zero; a space inside a part has its own message; a
// non-ASCII key is simply unknown. Duplicate modifiers are found across spellings, so Ctrl and
// CmdOrCtrl clash.
TEST(ParseAccelerator, RefusesWithAMessageThatNamesTheFault) {
    const Refused cases[] = {
        {"", "invalid shortcut: the text is empty"},
        {"   ", "invalid shortcut: the text is empty"},
        {"Ctrl++D",
         "invalid shortcut \"Ctrl++D\": it has an empty part (two \"+\" in a row, or "
         "one at an end)"},
        {"Ctrl+",
         "invalid shortcut \"Ctrl+\": it has an empty part (two \"+\" in a row, or one "
         "at an end)"},
        {"+D",
         "invalid shortcut \"+D\": it has an empty part (two \"+\" in a row, or one at an "
         "end)"},
        {"D+Shift",
         "invalid shortcut \"D+Shift\": the modifier \"Shift\" comes after the key "
         "\"D\"; modifiers come first"},
        {"Ctrl+A+B",
         "invalid shortcut \"Ctrl+A+B\": it names two keys, \"A\" and \"B\"; only one "
         "key may follow the modifiers"},
        {"Ctrl+Shift", "invalid shortcut \"Ctrl+Shift\": it has no key after the modifiers"},
        {"Ctrl+Ctrl+D", "invalid shortcut \"Ctrl+Ctrl+D\": the modifier \"Ctrl\" is given twice"},
        {"Ctrl+CmdOrCtrl+D",
         "invalid shortcut \"Ctrl+CmdOrCtrl+D\": the modifier \"CmdOrCtrl\" is given twice"},
        {"Hyper+D", "invalid shortcut \"Hyper+D\": \"Hyper\" is not a known key or modifier"},
        {"Ctrl+Foo", "invalid shortcut \"Ctrl+Foo\": \"Foo\" is not a known key or modifier"},
        {"Ctrl+F0", "invalid shortcut \"Ctrl+F0\": \"F0\" is not a known key or modifier"},
        {"Ctrl+F01", "invalid shortcut \"Ctrl+F01\": \"F01\" is not a known key or modifier"},
        {"Ctrl+F25", "invalid shortcut \"Ctrl+F25\": \"F25\" is not a known key or modifier"},
        {"Ctrl+F123", "invalid shortcut \"Ctrl+F123\": \"F123\" is not a known key or modifier"},
        {"Ctrl+ D", "invalid shortcut \"Ctrl+ D\": \" D\" contains a space"},
        {"Ctrl+\xc3\xa9",
         "invalid shortcut \"Ctrl+\xc3\xa9\": \"\xc3\xa9\" is not a known key or "
         "modifier"},
    };
    // error() is read only after the refusal is asserted.
    for (const auto& [text, message] : cases) {
        auto parsed = parse_accelerator(text);
        ASSERT_FALSE(parsed.has_value()) << text;
        EXPECT_EQ(parsed.error().text, message);
    }
}

// Canonical text lists modifiers as Super, Ctrl, Alt, Shift whatever order the input used, then
// the canonical key; the last check proves that text parses back to the same value.
TEST(FormatAccelerator, GivesTheCanonicalTextThatParsesBack) {
    const std::pair<std::string, std::string> cases[] = {
        {"CmdOrCtrl+Shift+D", "Ctrl+Shift+D"},
        {"shift+option+command+control+f5", "Super+Ctrl+Alt+Shift+F5"},
        {"Space", "Space"},
        {"Alt+arrowleft", "Alt+Left"},
    };
    for (const auto& [text, canonical] : cases) {
        auto parsed = parse_accelerator(text);
        ASSERT_TRUE(parsed.has_value()) << text;
        EXPECT_EQ(format_accelerator(*parsed), canonical);
        EXPECT_EQ(parse_accelerator(canonical), parsed);
    }
}

// Works on the raw text: CmdOrCtrl spellings become Ctrl and Super becomes Win, only as whole
// words, while the modifier order and an empty text pass through unchanged.
TEST(AcceleratorDisplayText, SpellsAsThePageDoes) {
    struct Case {
        const char* accelerator;
        const char* shown;
    };
    const Case cases[] = {
        {"CmdOrCtrl+Shift+D", "Ctrl+Shift+D"},
        {"commandorcontrol+Alt+K", "Ctrl+Alt+K"},
        {"CommandOrCtrl+A", "Ctrl+A"},
        {"CmdOrControl+B", "Ctrl+B"},
        {"Super+Space", "Win+Space"},
        {"super+Shift+F1", "Win+Shift+F1"},
        {"Superb+X", "Superb+X"},  // a whole word only
        {"Shift+Ctrl+D", "Shift+Ctrl+D"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(accelerator_display_text(c.accelerator), c.shown) << c.accelerator;
    }
}

}  // namespace
}  // namespace vt
