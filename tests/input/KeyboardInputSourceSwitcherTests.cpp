/*
 * Checks KeyboardInputSourceSwitcher against a fake source port and a fake defaults store. With
 * the port's romanSwitch on, Caps Lock flips between the Latin source and a remembered non-Latin
 * one. Two IDs are remembered and persisted: the last non-Latin source and the last caps-position
 * source. The special-key style comes from the current source or the remembered caps-position one.
 * The tests also cover migration from the older defaults key and the log line written when
 * selecting a source fails.
 */
#include "input/KeyboardInputSourceSwitcher.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/FakeDefaultsStore.hpp"
#include "support/input/FakeKeyboardInputSourcePort.hpp"

namespace quillbridge {
namespace {

using Port = FakeKeyboardInputSourcePort;
using Style = KeyboardSpecialKeyStyle;

class KeyboardInputSourceSwitcherTest : public ::testing::Test {
protected:
    Port port;
    FakeDefaultsStore defaults;

    void SetUp() override {
        // The order matters: index 3 is the Korean source disabled in the walk test, and Russian
        // at index 1 is the first non-Latin source a walk reaches.
        port.sources = {Port::latin("xkb:us"),
                        Port::nonLatin("xkb:ru", {"ru"}),
                        Port::nonLatin("xkb:cn", {"zh"}),
                        Port::nonLatin("xkb:kr", {"ko"}),
                        Port::nonLatin("xkb:jp", {"ja"}),
                        Port::nonLatin("xkb:ara", {"ar"})};
        port.currentID = "xkb:us";
    }
};

// romanSwitch is left as the fake sets it. Without it, Caps Lock is not handled, no
// language-switch answer is given, and no source is selected.
TEST_F(KeyboardInputSourceSwitcherTest, WithoutTheSwitchSettingNothingIsSelected) {
    KeyboardInputSourceSwitcher switcher(port, defaults);
    port.currentID = "xkb:cn";
    EXPECT_FALSE(switcher.handleCapsLock());
    EXPECT_EQ(switcher.currentLanguageSwitchIsLatin(), std::nullopt);
    EXPECT_TRUE(port.selections.empty());
}

// A round trip from Chinese: the first press selects the Latin source and stores the Chinese ID
// under both keys, and the second press returns to it. The style stays chineseLanguageSwitch while
// the Latin source is current, because it follows the remembered caps-position source.
TEST_F(KeyboardInputSourceSwitcherTest, CapsLockSwitchesBetweenChineseAndLatin) {
    port.romanSwitch = true;
    port.currentID = "xkb:cn";
    KeyboardInputSourceSwitcher switcher(port, defaults);
    EXPECT_EQ(switcher.currentLanguageSwitchIsLatin(), false);
    EXPECT_EQ(switcher.currentSpecialKeyStyle(), Style::chineseLanguageSwitch);
    EXPECT_TRUE(switcher.handleCapsLock());
    EXPECT_EQ(port.currentID, "xkb:us");
    EXPECT_EQ(defaults.string("LastNonLatinCapsLockInputSourceID"), "xkb:cn");
    EXPECT_EQ(defaults.string("LastCapsPositionInputSourceID"), "xkb:cn");
    EXPECT_EQ(switcher.currentLanguageSwitchIsLatin(), true);
    EXPECT_EQ(switcher.currentSpecialKeyStyle(), Style::chineseLanguageSwitch);
    EXPECT_TRUE(switcher.handleCapsLock());
    EXPECT_EQ(port.currentID, "xkb:cn");
}

// The remembered Korean source is disabled, so the walk takes the first enabled non-Latin source
// in list order, Russian. Russian is recorded only as the last non-Latin source, not as the caps
// position.
TEST_F(KeyboardInputSourceSwitcherTest, WalkPicksTheFirstNonLatinSourceAndSkipsDisabledOnes) {
    port.romanSwitch = true;
    defaults.setString("LastNonLatinCapsLockInputSourceID", "xkb:kr");
    port.sources[3].isEnabled = false;  // the remembered Korean source was disabled
    KeyboardInputSourceSwitcher switcher(port, defaults);
    EXPECT_TRUE(switcher.handleCapsLock());
    EXPECT_EQ(port.currentID, "xkb:ru");
    EXPECT_EQ(switcher.lastNonLatinInputSourceID(), "xkb:ru");
    EXPECT_EQ(switcher.lastCapsPositionInputSourceID(), std::nullopt);
}

// Each case sets romanSwitch and the current source on the shared port and builds a new switcher.
// Korean without the switch gives standard. Japanese alone gives its own style, but with Chinese
// remembered as the caps position it takes the Chinese style. Russian with Korean remembered takes
// the Korean style. Only the Korean case answers the Latin question.
TEST_F(KeyboardInputSourceSwitcherTest, StylesOfTheCurrentSource) {
    struct Case {
        const char* current;
        bool romanSwitch;
        std::optional<std::string> capsPosition;
        Style style;
        std::optional<bool> latin;
    };
    const Case cases[] = {
        {"xkb:ara", true, std::nullopt, Style::rightToLeft, std::nullopt},
        {"xkb:kr", true, std::nullopt, Style::koreanLanguageSwitch, false},
        {"xkb:kr", false, std::nullopt, Style::standard, std::nullopt},
        {"xkb:jp", true, std::nullopt, Style::japaneseLanguageSwitch, std::nullopt},
        {"xkb:jp", true, "xkb:cn", Style::chineseLanguageSwitch, std::nullopt},
        {"xkb:ru", true, "xkb:kr", Style::koreanLanguageSwitch, std::nullopt},
        {"xkb:us", true, std::nullopt, Style::standard, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.current);
        // Fresh defaults for each case, so a caps position from one case cannot carry into the
        // next.
        FakeDefaultsStore localDefaults;
        if (c.capsPosition)
            localDefaults.setString("LastCapsPositionInputSourceID", *c.capsPosition);
        port.romanSwitch = c.romanSwitch;
        port.currentID = c.current;
        KeyboardInputSourceSwitcher switcher(port, localDefaults);
        EXPECT_EQ(switcher.currentSpecialKeyStyle(), c.style);
        EXPECT_EQ(switcher.currentLanguageSwitchIsLatin(), c.latin);
    }
}

// refresh alone records the current Japanese source as the last non-Latin one but leaves the caps
// position unset.
TEST_F(KeyboardInputSourceSwitcherTest, JapaneseIsRememberedButNeverAsTheCapsPositionSource) {
    port.romanSwitch = true;
    port.currentID = "xkb:jp";
    KeyboardInputSourceSwitcher switcher(port, defaults);
    switcher.refresh();
    EXPECT_EQ(switcher.lastNonLatinInputSourceID(), "xkb:jp");
    EXPECT_EQ(switcher.lastCapsPositionInputSourceID(), std::nullopt);
}

// Only the older key is stored, yet both fields start from it. With selectStatus -3 the selection
// fails, handleCapsLock returns false, and the status appears in the logged message.
TEST_F(KeyboardInputSourceSwitcherTest, LegacyKeySeedsBothFieldsAndFailedSelectionIsLogged) {
    defaults.setString("LastCJKCapsLockInputSourceID", "xkb:cn");
    KeyboardInputSourceSwitcher switcher(port, defaults);
    EXPECT_EQ(switcher.lastNonLatinInputSourceID(), "xkb:cn");
    EXPECT_EQ(switcher.lastCapsPositionInputSourceID(), "xkb:cn");
    ScopedLogCapture logs;
    port.romanSwitch = true;
    port.selectStatus = -3;
    EXPECT_FALSE(switcher.handleCapsLock());
    EXPECT_THAT(logs.messages("MacKeyboardInputSourceSwitcher"),
                ::testing::ElementsAre("Failed to select keyboard input source: -3"));
}

}  // namespace
}  // namespace quillbridge
