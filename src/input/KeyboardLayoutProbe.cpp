/*
 * Builds a KeyboardLayoutSnapshot by translating every RemoteKeyboardKey through the current
 * layout once for each row of an eight-row table of modifier states. Each row names the
 * KeyLabelSet field that receives the text and the bit that marks the key as dead in that state.
 * Keys with no showable text in any state are left out. The layout, identity and keyboard type are
 * read from the port afresh on each call.
 */
#include "input/KeyboardLayoutProbe.hpp"

#include <array>
#include <cstdint>

#include "input/RemoteKeyboardKeyCodes.hpp"
#include "wire/RawValueEnumeration.hpp"

namespace quillbridge {

namespace {

// One row of the table: the label field written through a member pointer, the modifier state made
// from the KeyTranslationModifiers bits, and the bit set in the dead-key mask.
struct Combination {
    std::optional<std::string> KeyLabelSet::*label;
    std::uint32_t modifierState;
    std::uint8_t deadKeyBit;
};

// The dead-key bits do not follow the modifier bits' order: Option alone sets 0x04 while Caps Lock
// alone sets 0x10.
constexpr std::array<Combination, 8> combinations{{
    {&KeyLabelSet::normal, 0, 0x01},
    {&KeyLabelSet::shift, 2, 0x02},
    {&KeyLabelSet::caps, 4, 0x10},
    {&KeyLabelSet::capsShift, 6, 0x20},
    {&KeyLabelSet::option, 8, 0x04},
    {&KeyLabelSet::optionShift, 10, 0x08},
    {&KeyLabelSet::optionCaps, 12, 0x40},
    {&KeyLabelSet::optionCapsShift, 14, 0x80},
}};

// A label is shown only when it has text and no control character (below U+0020, or U+007F). Multi-byte
// UTF-8 sequences never contain bytes below 0x80, so a byte test suffices.
bool isShowable(const std::string& text) {
    if (text.empty())
        return false;
    for (unsigned char byte : text) {
        if (byte < 0x20 || byte == 0x7F)
            return false;
    }
    return true;
}

}  // namespace

std::optional<KeyboardLayoutSnapshot> KeyboardLayoutProbe::snapshot(
    const std::optional<KeyboardInputSourceIdentity>& identity, KeyboardTypePreference preference) {
    std::unique_ptr<KeyboardLayout> layout = port_.currentLayout();
    if (!layout)
        return std::nullopt;
    // An identity passed by the caller wins; the port is asked only when none is given.
    KeyboardInputSourceIdentity names = identity ? *identity : port_.currentLayoutIdentity();
    std::uint32_t hardwareType = port_.hardwareKeyboardType();
    std::uint32_t keyboardType = keyboardTypeFor(preference, hardwareType);

    KeyboardLayoutSnapshot snapshot;
    snapshot.inputSourceID = names.inputSourceID;
    snapshot.localizedName = names.localizedName;
    snapshot.languages = names.languages;
    // A hardware type of 0 means unknown: macKeyboardType stays unset and the physical layout is
    // unknown, while the translations still use the effective type.
    if (hardwareType != 0) {
        snapshot.macKeyboardType = hardwareType;
        snapshot.macPhysicalLayout = port_.physicalLayout(hardwareType);
    } else {
        snapshot.macPhysicalLayout = RemoteKeyboardPhysicalLayout::unknown;
    }
    snapshot.effectiveKeyboardType = keyboardType;
    snapshot.effectivePreference = preference;

    for (RemoteKeyboardKey key : allEnumCases<RemoteKeyboardKey>()) {
        std::uint16_t code = virtualKeyCode(key);
        KeyLabelSet labels;
        std::uint8_t deadMask = 0;
        bool anyLabel = false;
        for (const Combination& combination : combinations) {
            KeyTranslation translation =
                layout->translate(key, code, combination.modifierState, keyboardType);
            if (translation.text && isShowable(*translation.text)) {
                labels.*combination.label = std::move(*translation.text);
                anyLabel = true;
            }
            if (translation.isDeadKey)
                deadMask |= combination.deadKeyBit;
        }
        // A key that is dead in some state but has no showable text in any state is dropped along
        // with its mask.
        if (!anyLabel)
            continue;
        // For a key dead only under Option and Option+Shift, deadMask is 0x04 | 0x08 = 0x0C and
        // isDeadKey is true.
        labels.deadKeyModifiers = KeyboardDeadKeyModifiers(deadMask);
        labels.isDeadKey = deadMask != 0;
        snapshot.labels.push_back({key, std::move(labels)});
    }
    return snapshot;
}

}  // namespace quillbridge
