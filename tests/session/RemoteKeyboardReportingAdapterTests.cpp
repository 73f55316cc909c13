// The session's keyboard calls carried out by a real keyboard controller on the in-memory input ports.

#include "session/RemoteKeyboardReportingAdapter.hpp"

#include <optional>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "input/KeyboardTestFixture.hpp"

namespace quillbridge {
namespace {

using ::testing::ElementsAre;

struct Stroke {
    // Key and direction only; the controller's other event fields are left out, so the expected
    // sequences below name just these two.
    RemoteKeyboardKey key;
    bool isDown;
    // Defaulted equality lets ElementsAre compare each recorded stroke by key and direction alone.
    bool operator==(const Stroke&) const = default;
};

class RemoteKeyboardReportingAdapterTest : public KeyboardTestFixture {
protected:
    void SetUp() override {
        KeyboardTestFixture::SetUp();
        // Built after the base SetUp so that `keyboard` exists. The reader lambda captures `this`
        // and returns currentSource on each call, so a test changes the current source by
        // assigning the field, without rebuilding the adapter.
        adapter.emplace(*keyboard, [this] { return currentSource; });
    }

    // Turns the fixture's key events into strokes, keeping the order in which the controller
    // produced them.
    std::vector<Stroke> strokes() const {
        std::vector<Stroke> result;
        for (const auto& event : keyEvents()) {
            result.push_back({event.key, event.isDown});
        }
        return result;
    }

    std::optional<KeyboardInputSourceIdentity> currentSource;
    // Held in an optional so that construction can wait until SetUp, after the fixture has made
    // the keyboard.
    std::optional<RemoteKeyboardReportingAdapter> adapter;
};

TEST_F(RemoteKeyboardReportingAdapterTest, PasteChordIsControlVPressedInOrderAndReleasedInReverse) {
    adapter->pressPasteChord();
    EXPECT_THAT(strokes(),
                ElementsAre(Stroke{RemoteKeyboardKey::control, true}, Stroke{RemoteKeyboardKey::v, true},
                            Stroke{RemoteKeyboardKey::v, false}, Stroke{RemoteKeyboardKey::control, false}));
    // The chord must leave nothing held: the ordinary keys and the modifier keys are checked
    // separately.
    EXPECT_TRUE(keyboard->activeKeyboardKeys().empty());
    EXPECT_TRUE(keyboard->activeModifierKeys().empty());
}

TEST_F(RemoteKeyboardReportingAdapterTest, LockStateIsTheControllersCacheRefreshedOnRequest) {
    EXPECT_FALSE(adapter->capsLockStatus().capsLock);
    EXPECT_EQ(adapter->capsLockStatus().languageSwitchIsLatin, std::nullopt)
        << "Caps Lock is no language switch";
    // Turned on outside the session: seen only once the cache is refreshed.
    lockState.capsLock = true;
    // Changing the fake port alone changes nothing that the adapter reports.
    EXPECT_FALSE(adapter->capsLockStatus().capsLock);
    adapter->refreshCapsLockState();
    EXPECT_TRUE(adapter->capsLockStatus().capsLock);

    // A remote Caps Lock press reports the new state through the session's callback, until it is cleared.
    std::vector<KeyboardLockStateMessage> reports;
    adapter->setLockStateDidChange([&](KeyboardLockStateMessage state) { reports.push_back(state); });
    press(RemoteKeyboardKey::capsLock);
    release(RemoteKeyboardKey::capsLock);
    // The press flips the cached state from on to off, so the single report carries off. The
    // release adds no report.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_FALSE(reports[0].capsLock);
    // A null callback clears the reporting. The next press still flips the cache back to on, but
    // it appends no report.
    adapter->setLockStateDidChange(nullptr);
    press(RemoteKeyboardKey::capsLock);
    EXPECT_EQ(reports.size(), 1u);
    EXPECT_TRUE(adapter->capsLockStatus().capsLock);
}

TEST_F(RemoteKeyboardReportingAdapterTest, LanguageSwitchAndSpecialKeyStyleComeFromTheInputSources) {
    // Roman switching is on, there is one Latin and one non-Latin source, and the non-Latin one is
    // current. Both the language switch and the special-key style are taken from these after the
    // refresh.
    sources.romanSwitch = true;
    sources.sources = {FakeKeyboardInputSourcePort::latin("xkb:us"),
                       FakeKeyboardInputSourcePort::nonLatin("xkb:cn:pinyin", {"zh"})};
    sources.currentID = "xkb:cn:pinyin";
    adapter->refreshInputSource();
    EXPECT_EQ(adapter->capsLockStatus().languageSwitchIsLatin, false);
    EXPECT_EQ(adapter->currentSpecialKeyStyle(), KeyboardSpecialKeyStyle::chineseLanguageSwitch);
}

TEST_F(RemoteKeyboardReportingAdapterTest, LayoutSnapshotsAreBuiltForTheGivenSourceAndPreference) {
    // One mapped key, so that the built snapshot has labels to show.
    layout.set(RemoteKeyboardKey::a, 0, "q");
    const KeyboardInputSourceIdentity azerty{"xkb:fr", "French", {"fr"}};
    auto snapshot = adapter->keyboardLayoutSnapshot(azerty, KeyboardTypePreference::iso);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->inputSourceID, "xkb:fr");
    EXPECT_EQ(snapshot->localizedName, "French");
    EXPECT_EQ(snapshot->languages, std::vector<std::string>{"fr"});
    // The preference passed in comes back unchanged as the effective one.
    EXPECT_EQ(snapshot->effectivePreference, KeyboardTypePreference::iso);
    EXPECT_FALSE(snapshot->labels.empty());

    layout.hasLayout = false;
    // When the fake port has no layout, no snapshot is built, whatever the preference.
    EXPECT_FALSE(adapter->keyboardLayoutSnapshot(azerty, KeyboardTypePreference::automatic));
}

TEST_F(RemoteKeyboardReportingAdapterTest, CurrentInputSourceIsWhatTheReaderGives) {
    EXPECT_EQ(adapter->currentInputSource(), std::nullopt);
    currentSource = KeyboardInputSourceIdentity{"xkb:de", "German", {"de"}};
    EXPECT_EQ(adapter->currentInputSource(), currentSource);

    // Without a reader there is no current source.
    RemoteKeyboardReportingAdapter unread(*keyboard, nullptr);
    EXPECT_EQ(unread.currentInputSource(), std::nullopt);
}

}  // namespace
}  // namespace quillbridge
