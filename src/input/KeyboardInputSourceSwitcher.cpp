/*
 * Switches keyboard input sources on Caps Lock and reports which special-key style applies,
 * through a KeyboardInputSourcePort. It remembers two source identifiers: the last
 * non-ASCII-capable source, and the last source whose style puts a language switch on Caps Lock.
 * Both are kept in memory and written to a DefaultsStore. The public methods take mutex_ (except
 * the constructor) and call helpers that do not lock: remember, sourceByIdentifier,
 * rememberedNonLatinSource and rememberedCapsPositionStyle.
 */
#include "input/KeyboardInputSourceSwitcher.hpp"

namespace quillbridge {

namespace {

constexpr std::string_view lastNonLatinKey = "LastNonLatinCapsLockInputSourceID";
constexpr std::string_view lastCapsPositionKey = "LastCapsPositionInputSourceID";
// Read only as a fallback for both remembered identifiers; it is never written.
constexpr std::string_view legacyKey = "LastCJKCapsLockInputSourceID";

KeyboardSpecialKeyStyle styleOf(const KeyboardInputSource& source) {
    return keyboardSpecialKeyStyle(source.languages);
}

bool isSelectableKeyboardSource(const KeyboardInputSource& source) {
    return source.isKeyboardInputSource && source.isEnabled && source.isSelectCapable;
}

}  // namespace

KeyboardInputSourceSwitcher::KeyboardInputSourceSwitcher(KeyboardInputSourcePort& port,
                                                         DefaultsStore& defaults)
    : port_(port), defaults_(defaults) {
    std::optional<std::string> legacy = defaults_.string(legacyKey);
    lastNonLatinInputSourceID_ = defaults_.string(lastNonLatinKey);
    if (!lastNonLatinInputSourceID_)
        lastNonLatinInputSourceID_ = legacy;
    lastCapsPositionInputSourceID_ = defaults_.string(lastCapsPositionKey);
    if (!lastCapsPositionInputSourceID_)
        lastCapsPositionInputSourceID_ = legacy;
}

std::optional<std::string> KeyboardInputSourceSwitcher::lastNonLatinInputSourceID() const {
    std::lock_guard lock(mutex_);
    return lastNonLatinInputSourceID_;
}

std::optional<std::string> KeyboardInputSourceSwitcher::lastCapsPositionInputSourceID() const {
    std::lock_guard lock(mutex_);
    return lastCapsPositionInputSourceID_;
}

std::optional<KeyboardInputSource> KeyboardInputSourceSwitcher::sourceByIdentifier(
    const std::string& identifier) {
    // Only enabled, select-capable keyboard sources match, so a remembered identifier for a source
    // that has since been disabled finds nothing.
    for (const KeyboardInputSource& source : port_.enabledInputSources()) {
        if (isSelectableKeyboardSource(source) && source.inputSourceID == identifier)
            return source;
    }
    return std::nullopt;
}

void KeyboardInputSourceSwitcher::remember(const KeyboardInputSource& source, bool romanSwitchOn) {
    // A source without an identifier is not remembered.
    if (source.inputSourceID.empty())
        return;
    // Every remembered source becomes the last non-Latin one and is written to defaults at once.
    lastNonLatinInputSourceID_ = source.inputSourceID;
    defaults_.setString(lastNonLatinKey, source.inputSourceID);
    KeyboardSpecialKeyStyle style = styleOf(source);
    // A Chinese-style source always counts as the Caps Lock switch; a Korean-style one counts only
    // when Caps Lock switches input sources.
    if (style == KeyboardSpecialKeyStyle::chineseLanguageSwitch ||
        (style == KeyboardSpecialKeyStyle::koreanLanguageSwitch && romanSwitchOn)) {
        lastCapsPositionInputSourceID_ = source.inputSourceID;
        defaults_.setString(lastCapsPositionKey, source.inputSourceID);
    }
}

std::optional<KeyboardInputSource> KeyboardInputSourceSwitcher::rememberedNonLatinSource(bool romanSwitchOn) {
    // The remembered source is reused only while it is still selectable and not ASCII-capable.
    // Otherwise the first such source in enabled order is taken and remembered.
    if (lastNonLatinInputSourceID_) {
        std::optional<KeyboardInputSource> source = sourceByIdentifier(*lastNonLatinInputSourceID_);
        if (source && !source->isASCIICapable)
            return source;
    }
    for (const KeyboardInputSource& source : port_.enabledInputSources()) {
        if (isSelectableKeyboardSource(source) && !source.isASCIICapable) {
            remember(source, romanSwitchOn);
            return source;
        }
    }
    return std::nullopt;
}

std::optional<KeyboardSpecialKeyStyle> KeyboardInputSourceSwitcher::rememberedCapsPositionStyle(
    bool romanSwitchOn) {
    // Gives nothing unless Caps Lock switches sources and a source has been remembered.
    if (!romanSwitchOn || !lastCapsPositionInputSourceID_)
        return std::nullopt;
    std::optional<KeyboardInputSource> source = sourceByIdentifier(*lastCapsPositionInputSourceID_);
    if (!source)
        return std::nullopt;
    KeyboardSpecialKeyStyle style = styleOf(*source);
    // A remembered source whose style is no longer Chinese or Korean gives nothing.
    if (style == KeyboardSpecialKeyStyle::chineseLanguageSwitch ||
        style == KeyboardSpecialKeyStyle::koreanLanguageSwitch)
        return style;
    return std::nullopt;
}

void KeyboardInputSourceSwitcher::refresh() {
    std::lock_guard lock(mutex_);
    std::optional<KeyboardInputSource> current = port_.currentKeyboardInputSource();
    // Only a non-ASCII-capable current source is recorded.
    if (current && !current->isASCIICapable)
        remember(*current, port_.capsLockSwitchesInputSource());
}

bool KeyboardInputSourceSwitcher::handleCapsLock() {
    // Checked before the lock is taken; when Caps Lock does not switch sources, nothing changes.
    if (!port_.capsLockSwitchesInputSource())
        return false;
    std::lock_guard lock(mutex_);
    std::optional<KeyboardInputSource> current = port_.currentKeyboardInputSource();
    if (!current)
        return false;
    std::optional<KeyboardInputSource> target;
    // Toggles sides: from an ASCII-capable source to the remembered non-Latin one; from a
    // non-Latin source, which is remembered first, to the current ASCII-capable source.
    if (current->isASCIICapable) {
        target = rememberedNonLatinSource(true);
    } else {
        remember(*current, true);
        target = port_.currentASCIICapableKeyboardInputSource();
    }
    if (!target)
        return false;
    int status = port_.selectInputSource(target->inputSourceID);
    // The port reports success as 0; any other status is logged and counts as failure.
    if (status != 0) {
        logger_.error("Failed to select keyboard input source: ", status);
        return false;
    }
    return true;
}

KeyboardSpecialKeyStyle KeyboardInputSourceSwitcher::currentSpecialKeyStyle() {
    bool romanSwitchOn = port_.capsLockSwitchesInputSource();
    std::lock_guard lock(mutex_);
    std::optional<KeyboardInputSource> current = port_.currentKeyboardInputSource();
    if (!current)
        return KeyboardSpecialKeyStyle::standard;
    // On an ASCII-capable source the remembered Caps Lock style applies, so a Latin layout reached
    // from a Chinese source still reports the Chinese switch.
    if (current->isASCIICapable)
        return rememberedCapsPositionStyle(romanSwitchOn).value_or(KeyboardSpecialKeyStyle::standard);
    remember(*current, romanSwitchOn);
    switch (KeyboardSpecialKeyStyle style = styleOf(*current)) {
        case KeyboardSpecialKeyStyle::rightToLeft:
        case KeyboardSpecialKeyStyle::chineseLanguageSwitch:
            return style;
        case KeyboardSpecialKeyStyle::koreanLanguageSwitch:
            return romanSwitchOn ? style : KeyboardSpecialKeyStyle::standard;
        case KeyboardSpecialKeyStyle::japaneseLanguageSwitch:
            // A Japanese source yields to a remembered Chinese or Korean Caps Lock style when one
            // exists.
            return rememberedCapsPositionStyle(romanSwitchOn).value_or(style);
        case KeyboardSpecialKeyStyle::standard:
            break;
    }
    return rememberedCapsPositionStyle(romanSwitchOn).value_or(KeyboardSpecialKeyStyle::standard);
}

// Gives true on the Latin side of a Chinese or Korean Caps Lock switch and false on its non-Latin
// side; gives nothing when no such switch applies.
std::optional<bool> KeyboardInputSourceSwitcher::currentLanguageSwitchIsLatin() {
    if (!port_.capsLockSwitchesInputSource())
        return std::nullopt;
    std::lock_guard lock(mutex_);
    std::optional<KeyboardInputSource> current = port_.currentKeyboardInputSource();
    if (!current)
        return std::nullopt;
    auto isSwitch = [](KeyboardSpecialKeyStyle style) {
        return style == KeyboardSpecialKeyStyle::chineseLanguageSwitch ||
               style == KeyboardSpecialKeyStyle::koreanLanguageSwitch;
    };
    if (current->isASCIICapable) {
        // true is passed because the check at the top has already established that Caps Lock
        // switches sources.
        std::optional<KeyboardInputSource> remembered = rememberedNonLatinSource(true);
        if (remembered && isSwitch(styleOf(*remembered)))
            return true;
        return std::nullopt;
    }
    remember(*current, true);
    if (isSwitch(styleOf(*current)))
        return false;
    return std::nullopt;
}

}  // namespace quillbridge
