/*
 * Checks KeyboardLayoutProbe on a fake layout port whose text is set per key and modifier state. A
 * snapshot carries the source identity and one label set per key that yields printable text, plus
 * the keyboard type used for translation and the hardware values it reports. Without a layout, no
 * snapshot is made.
 */
#include "input/KeyboardLayoutProbe.hpp"

#include <gtest/gtest.h>

#include "support/input/FakeKeyboardLayoutPort.hpp"

namespace quillbridge {
namespace {

class KeyboardLayoutProbeTest : public ::testing::Test {
protected:
    FakeKeyboardLayoutPort port;
    // The port is declared before the probe, so it is built first and already exists when the
    // probe takes it.
    KeyboardLayoutProbe probe{port};

    void SetUp() override {
        port.identity = {"xkb:us", "English (US)", {"en"}};
        // The assertions on key a map states 0, 2, 4 and 8 to normal, shift, caps and option.
        port.set(RemoteKeyboardKey::a, 0, "a");
        port.set(RemoteKeyboardKey::a, 2, "A");
        port.set(RemoteKeyboardKey::a, 4, "A");
        port.set(RemoteKeyboardKey::a, 8, "\xC3\xA5");
        port.set(RemoteKeyboardKey::e, 0, "e");
        // The trailing true marks this entry as a dead key, which the snapshot reports with the
        // option modifier.
        port.set(RemoteKeyboardKey::e, 8, "\xC2\xB4", true);
        // Return, escape and delete yield control characters and tab yields empty text, so none of
        // these four keys gets a label.
        port.set(RemoteKeyboardKey::returnKey, 0, "\r");
        port.set(RemoteKeyboardKey::escape, 0, "\x1B");
        port.set(RemoteKeyboardKey::delete_, 0, "\x7F");
        port.set(RemoteKeyboardKey::tab, 0, "");
    }
};

TEST_F(KeyboardLayoutProbeTest, LabelsPerStateDeadKeysAndKeysWithoutLabels) {
    auto snapshot = probe.snapshot(std::nullopt, KeyboardTypePreference::automatic);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->inputSourceID, "xkb:us");
    EXPECT_EQ(snapshot->localizedName, "English (US)");
    // Only a and e remain, in that order.
    ASSERT_EQ(snapshot->labels.size(), 2u) << "control characters and empty text give no label";
    const KeyLabelSet& a = snapshot->labels[0].labels;
    EXPECT_EQ(snapshot->labels[0].key, RemoteKeyboardKey::a);
    EXPECT_EQ(a.normal, "a");
    EXPECT_EQ(a.shift, "A");
    EXPECT_EQ(a.caps, "A");
    EXPECT_EQ(a.option, "\xC3\xA5");
    // No entry was set for caps with shift, so that label stays empty.
    EXPECT_EQ(a.capsShift, std::nullopt);
    EXPECT_FALSE(a.isDeadKey);
    EXPECT_EQ(a.deadKeyModifiers, KeyboardDeadKeyModifiers(0));
    const KeyLabelSet& e = snapshot->labels[1].labels;
    EXPECT_TRUE(e.isDeadKey);
    EXPECT_EQ(e.deadKeyModifiers, KeyboardDeadKeyModifiers::option);
    EXPECT_EQ(e.option, "\xC2\xB4");
}

// The hardware type and the preference choose the effective type, which is also the one passed to
// translation. The reported type and physical layout follow the hardware alone: nothing is
// reported for 0. With 40 and an iso preference, translation uses 4 while 40 and ansi are still
// reported. The given identity replaces the port's.
TEST_F(KeyboardLayoutProbeTest, KeyboardTypeAndPhysicalLayout) {
    struct Case {
        std::uint32_t hardware;
        KeyboardTypePreference preference;
        std::uint32_t effective;
        std::optional<std::uint32_t> reported;
        RemoteKeyboardPhysicalLayout physical;
    };
    const Case cases[] = {
        {0, KeyboardTypePreference::automatic, 1, std::nullopt, RemoteKeyboardPhysicalLayout::unknown},
        {0, KeyboardTypePreference::jis, 18, std::nullopt, RemoteKeyboardPhysicalLayout::unknown},
        {40, KeyboardTypePreference::automatic, 40, 40, RemoteKeyboardPhysicalLayout::ansi},
        {40, KeyboardTypePreference::iso, 4, 40, RemoteKeyboardPhysicalLayout::ansi},
    };
    for (const Case& c : cases) {
        port.keyboardType = c.hardware;
        auto snapshot = probe.snapshot(KeyboardInputSourceIdentity{"given", "Given", {"de"}}, c.preference);
        ASSERT_TRUE(snapshot);
        EXPECT_EQ(snapshot->inputSourceID, "given");
        EXPECT_EQ(snapshot->effectiveKeyboardType, c.effective);
        EXPECT_EQ(port.lastTranslationKeyboardType, c.effective);
        EXPECT_EQ(snapshot->effectivePreference, c.preference);
        EXPECT_EQ(snapshot->macKeyboardType, c.reported);
        EXPECT_EQ(snapshot->macPhysicalLayout, c.physical);
        EXPECT_EQ(snapshot->specialKeyStyle, std::nullopt);
    }
}

TEST_F(KeyboardLayoutProbeTest, NoLayoutGivesNoSnapshot) {
    port.hasLayout = false;
    // With no layout the probe returns no snapshot at all, not one with empty labels.
    EXPECT_EQ(probe.snapshot(std::nullopt, KeyboardTypePreference::automatic), std::nullopt);
}

}  // namespace
}  // namespace quillbridge
