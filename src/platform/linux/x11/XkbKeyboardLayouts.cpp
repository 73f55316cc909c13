/*
 * Presents the X server's XKB groups as input sources, and builds a key translator for the current
 * group. Every public query except physicalLayout takes mutex_, reads the rules names through the
 * XKB keyboard, and builds one Group per configured layout with groups(). groups() names each
 * Group through describe(), which opens the xkbregistry context lazily on first use. The current
 * source is the Group at the lock state's effective group. currentLayout() fetches a fresh keymap
 * and hands it to an XkbLayout, which owns its own xkb_state. selectInputSource() locks the group
 * whose index matches the requested identifier.
 */
#include "platform/linux/x11/XkbKeyboardLayouts.hpp"

#include <array>
#include <cstring>
#include <string_view>
#include <utility>

#include <xkbcommon/xkbregistry.h>

#include "platform/linux/x11/X11KeyCodes.hpp"

namespace quillbridge {

namespace {

// Two-letter codes of the languages whose keyboards behave differently; others keep the registry's code.
std::string twoLetterLanguage(std::string_view code) {
    // A code missing from the table, including one that is already two letters long, is returned
    // unchanged.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 40> table{{
        {"eng", "en"}, {"rus", "ru"}, {"deu", "de"}, {"ger", "de"}, {"fra", "fr"}, {"fre", "fr"},
        {"spa", "es"}, {"ita", "it"}, {"por", "pt"}, {"nld", "nl"}, {"dut", "nl"}, {"swe", "sv"},
        {"nor", "no"}, {"dan", "da"}, {"fin", "fi"}, {"pol", "pl"}, {"ces", "cs"}, {"cze", "cs"},
        {"ukr", "uk"}, {"bel", "be"}, {"bul", "bg"}, {"ell", "el"}, {"gre", "el"}, {"tur", "tr"},
        {"hun", "hu"}, {"ron", "ro"}, {"rum", "ro"}, {"srp", "sr"}, {"hrv", "hr"}, {"ara", "ar"},
        {"heb", "he"}, {"fas", "fa"}, {"per", "fa"}, {"hin", "hi"}, {"tha", "th"}, {"jpn", "ja"},
        {"kor", "ko"}, {"zho", "zh"}, {"chi", "zh"}, {"vie", "vi"},
    }};
    // A linear scan: the first pair whose three-letter code matches exactly wins.
    for (const auto& [three, two] : table) {
        if (three == code)
            return std::string(two);
    }
    return std::string(code);
}

std::string identifierFor(const std::string& layout, const std::string& variant) {
    // For example, layout "de" with variant "nodeadkeys" gives "xkb:de:nodeadkeys", and an empty
    // variant gives "xkb:de".
    return variant.empty() ? "xkb:" + layout : "xkb:" + layout + ":" + variant;
}

// The character a dead key stands for, shown as its label.
std::optional<std::string> deadKeyLabel(xkb_keysym_t keysym) {
    // Only these thirteen dead keysyms have a label; any other dead keysym still counts as dead
    // (see isDeadKeysym) but gets no label.
    switch (keysym) {
        case XKB_KEY_dead_grave:
            return "`";
        case XKB_KEY_dead_acute:
            return "\xC2\xB4";
        case XKB_KEY_dead_circumflex:
            return "^";
        case XKB_KEY_dead_tilde:
            return "~";
        case XKB_KEY_dead_diaeresis:
            return "\xC2\xA8";
        case XKB_KEY_dead_cedilla:
            return "\xC2\xB8";
        case XKB_KEY_dead_abovering:
            return "\xCB\x9A";
        case XKB_KEY_dead_caron:
            return "\xCB\x87";
        case XKB_KEY_dead_macron:
            return "\xC2\xAF";
        case XKB_KEY_dead_breve:
            return "\xCB\x98";
        case XKB_KEY_dead_doubleacute:
            return "\xCB\x9D";
        case XKB_KEY_dead_ogonek:
            return "\xCB\x9B";
        case XKB_KEY_dead_abovedot:
            return "\xCB\x99";
        default:
            return std::nullopt;
    }
}

// Dead keys are recognised by the "dead_" prefix of the keysym's name, so this covers more keysyms
// than deadKeyLabel labels.
bool isDeadKeysym(xkb_keysym_t keysym) {
    char name[64];
    if (xkb_keysym_get_name(keysym, name, sizeof(name)) <= 0)
        return false;
    return std::strncmp(name, "dead_", 5) == 0;
}

class XkbLayout final : public KeyboardLayout {
public:
    XkbLayout(XkbKeymapPointer keymap, std::uint32_t group)
        : keymap_(std::move(keymap)), state_(xkb_state_new(keymap_.get())), group_(group) {
        // A modifier the keymap lacks maps to 0, so its flag has no effect. An index of 3 gives
        // the mask 1 << 3 = 8.
        auto mask = [this](const char* name) {
            xkb_mod_index_t index = xkb_keymap_mod_get_index(keymap_.get(), name);
            return index == XKB_MOD_INVALID ? xkb_mod_mask_t{0} : xkb_mod_mask_t{1u << index};
        };
        shift_ = mask(XKB_MOD_NAME_SHIFT);
        lock_ = mask(XKB_MOD_NAME_CAPS);
        // The third level is reached through Mod5, looked up by name.
        levelThree_ = mask("Mod5");
    }

    KeyTranslation translate(RemoteKeyboardKey key, std::uint16_t, std::uint32_t modifierState,
                             std::uint32_t) override {
        // A key with no X11 keycode, or a failed xkb_state_new, gives an empty translation.
        std::optional<std::uint32_t> keycode = x11KeyCode(key);
        if (!keycode || !state_)
            return {};
        xkb_mod_mask_t depressed = 0;
        if (modifierState & KeyTranslationModifiers::shift)
            depressed |= shift_;
        if (modifierState & KeyTranslationModifiers::option)
            depressed |= levelThree_;
        xkb_mod_mask_t locked = (modifierState & KeyTranslationModifiers::capsLock) ? lock_ : 0;
        // The state is rebuilt from modifierState on every call, never accumulated. Latched
        // modifiers and the depressed and latched layouts are zero, and group_ is the locked
        // layout. For example, shift with capsLock sets depressed = shift_ and locked = lock_.
        xkb_state_update_mask(state_.get(), depressed, 0, locked, 0, 0, group_);
        // A key that yields several keysyms gives NoSymbol here, which also ends in an empty
        // translation.
        xkb_keysym_t keysym = xkb_state_key_get_one_sym(state_.get(), *keycode);
        if (keysym == XKB_KEY_NoSymbol)
            return {};
        // Checked before any text is read: the dead key's label and a dead flag of true are
        // returned in place of text.
        if (isDeadKeysym(keysym))
            return {deadKeyLabel(keysym), true};
        char text[64];
        int length = xkb_state_key_get_utf8(state_.get(), *keycode, text, sizeof(text));
        // xkb returns the length it needed, so a result of 64 or more means the text was cut, and
        // the key is then dropped rather than sent truncated.
        if (length <= 0 || static_cast<std::size_t>(length) >= sizeof(text))
            return {};
        return {std::string(text, static_cast<std::size_t>(length)), false};
    }

private:
    XkbKeymapPointer keymap_;
    XkbStatePointer state_;
    std::uint32_t group_;
    xkb_mod_mask_t shift_ = 0;
    xkb_mod_mask_t lock_ = 0;
    xkb_mod_mask_t levelThree_ = 0;
};

}  // namespace

// The connection and the XKB keyboard are both required; either one failing gives nullptr.
std::unique_ptr<XkbKeyboardLayouts> XkbKeyboardLayouts::open(const std::string& displayName) {
    std::unique_ptr<XcbConnection> connection = XcbConnection::open(displayName);
    if (!connection)
        return nullptr;
    std::unique_ptr<XkbKeyboard> keyboard = XkbKeyboard::open(*connection);
    if (!keyboard)
        return nullptr;
    return std::unique_ptr<XkbKeyboardLayouts>(
        new XkbKeyboardLayouts(std::move(connection), std::move(keyboard)));
}

XkbKeyboardLayouts::XkbKeyboardLayouts(std::unique_ptr<XcbConnection> connection,
                                       std::unique_ptr<XkbKeyboard> keyboard)
    : connection_(std::move(connection)), keyboard_(std::move(keyboard)) {}

XkbKeyboardLayouts::~XkbKeyboardLayouts() {
    // The keyboard refers to the connection: let it go first.
    keyboard_.reset();
    // The registry may be null if it was never tried or if its ruleset failed to parse.
    if (registry_ != nullptr)
        rxkb_context_unref(registry_);
}

KeyboardInputSourceIdentity XkbKeyboardLayouts::describe(const std::string& layout,
                                                         const std::string& variant) {
    // The second field takes the identifier without its four-character "xkb:" prefix, so
    // "xkb:us:intl" gives "us:intl".
    KeyboardInputSourceIdentity identity{
        identifierFor(layout, variant), identifierFor(layout, variant).substr(4), {}};
    // The registry is tried at most once; a failed parse leaves registry_ null for good, and only
    // the plain identity is returned from then on.
    if (!registryTried_) {
        registryTried_ = true;
        registry_ = rxkb_context_new(RXKB_CONTEXT_NO_FLAGS);
        if (registry_ != nullptr && !rxkb_context_parse_default_ruleset(registry_)) {
            rxkb_context_unref(registry_);
            registry_ = nullptr;
        }
    }
    if (registry_ == nullptr)
        return identity;
    for (rxkb_layout* entry = rxkb_layout_first(registry_); entry != nullptr;
         entry = rxkb_layout_next(entry)) {
        const char* name = rxkb_layout_get_name(entry);
        const char* entryVariant = rxkb_layout_get_variant(entry);
        // The name and variant must match exactly, and a null registry variant counts as empty, so
        // a base layout matches only an empty variant.
        if (name == nullptr || layout != name || variant != (entryVariant != nullptr ? entryVariant : ""))
            continue;
        if (const char* description = rxkb_layout_get_description(entry))
            identity.localizedName = description;
        for (rxkb_iso639_code* code = rxkb_layout_get_iso639_first(entry); code != nullptr;
             code = rxkb_iso639_code_next(code)) {
            if (const char* text = rxkb_iso639_code_get_code(code))
                identity.languages.push_back(twoLetterLanguage(text));
        }
        // The first matching entry ends the scan.
        break;
    }
    return identity;
}

// Group order follows the rules names' layout list, so a vector index equals the XKB group index.
// Without rules names the result is empty.
std::vector<XkbKeyboardLayouts::Group> XkbKeyboardLayouts::groups(const XkbKeymapPointer& keymap) {
    std::vector<Group> result;
    std::optional<XkbKeyboard::RulesNames> names = keyboard_->rulesNames();
    if (!names)
        return result;
    for (std::size_t index = 0; index < names->layouts.size(); ++index) {
        Group group;
        group.identity = describe(names->layouts[index], names->variants[index]);
        group.source.inputSourceID = group.identity.inputSourceID;
        group.source.languages = group.identity.languages;
        // With a null keymap the ASCII probe is skipped and isASCIICapable keeps its default.
        if (keymap) {
            // A source is ASCII-capable when its A key gives a Latin letter.
            const xkb_keysym_t* symbols = nullptr;
            int count = xkb_keymap_key_get_syms_by_level(keymap.get(), *x11KeyCode(RemoteKeyboardKey::a),
                                                         static_cast<xkb_layout_index_t>(index), 0, &symbols);
            // Only a single keysym at level 0 within a through z counts; anything else, including
            // failure (count 0), is false.
            group.source.isASCIICapable = count == 1 && symbols[0] >= XKB_KEY_a && symbols[0] <= XKB_KEY_z;
        }
        result.push_back(std::move(group));
    }
    return result;
}

std::uint32_t XkbKeyboardLayouts::currentGroup() {
    std::optional<XkbKeyboard::LockState> state = keyboard_->lockState();
    // Falls back to group 0 when the lock state cannot be read.
    return state ? state->effectiveGroup : 0;
}

std::unique_ptr<KeyboardLayout> XkbKeyboardLayouts::currentLayout() {
    std::lock_guard lock(mutex_);
    // A fresh keymap is fetched on each call. The returned translator owns that keymap and its own
    // state, apart from this object.
    XkbKeymapPointer keymap = keyboard_->fetchKeymap();
    if (!keymap)
        return nullptr;
    return std::make_unique<XkbLayout>(std::move(keymap), currentGroup());
}

KeyboardInputSourceIdentity XkbKeyboardLayouts::currentLayoutIdentity() {
    std::lock_guard lock(mutex_);
    // Identities need only names, so no keymap is fetched.
    std::vector<Group> all = groups(nullptr);
    std::uint32_t group = currentGroup();
    // An effective group past the known layouts gives an empty identity.
    if (group < all.size())
        return all[group].identity;
    return {};
}

std::vector<KeyboardInputSourceIdentity> XkbKeyboardLayouts::identities() {
    std::lock_guard lock(mutex_);
    std::vector<KeyboardInputSourceIdentity> result;
    for (Group& group : groups(nullptr))
        result.push_back(std::move(group.identity));
    return result;
}

std::uint32_t XkbKeyboardLayouts::hardwareKeyboardType() {
    std::lock_guard lock(mutex_);
    std::optional<XkbKeyboard::RulesNames> names = keyboard_->rulesNames();
    // Only a Japanese keyboard model says something certain about the physical keys.
    if (names && names->model.starts_with("jp"))
        return 18;
    return 0;
}

// A pure mapping that takes no lock and makes no server request.
RemoteKeyboardPhysicalLayout XkbKeyboardLayouts::physicalLayout(std::uint32_t keyboardType) {
    switch (keyboardType) {
        case 1:
            return RemoteKeyboardPhysicalLayout::ansi;
        case 4:
            return RemoteKeyboardPhysicalLayout::iso;
        case 18:
            return RemoteKeyboardPhysicalLayout::jis;
        default:
            return RemoteKeyboardPhysicalLayout::unknown;
    }
}

bool XkbKeyboardLayouts::capsLockSwitchesInputSource() {
    std::lock_guard lock(mutex_);
    std::optional<XkbKeyboard::RulesNames> names = keyboard_->rulesNames();
    if (!names)
        return false;
    for (const std::string& option : names->options) {
        // A prefix match, so "grp:caps_toggle" and "grp:caps_switch" both count.
        if (option.starts_with("grp:caps"))
            return true;
    }
    return false;
}

std::optional<KeyboardInputSource> XkbKeyboardLayouts::currentKeyboardInputSource() {
    std::lock_guard lock(mutex_);
    std::vector<Group> all = groups(keyboard_->fetchKeymap());
    std::uint32_t group = currentGroup();
    if (group < all.size())
        return all[group].source;
    return std::nullopt;
}

std::vector<KeyboardInputSource> XkbKeyboardLayouts::enabledInputSources() {
    std::lock_guard lock(mutex_);
    std::vector<KeyboardInputSource> result;
    for (Group& group : groups(keyboard_->fetchKeymap()))
        result.push_back(std::move(group.source));
    return result;
}

std::optional<KeyboardInputSource> XkbKeyboardLayouts::currentASCIICapableKeyboardInputSource() {
    std::lock_guard lock(mutex_);
    std::vector<Group> all = groups(keyboard_->fetchKeymap());
    std::uint32_t group = currentGroup();
    // The current group is preferred when it is ASCII-capable; otherwise the first capable group
    // in group order is returned.
    if (group < all.size() && all[group].source.isASCIICapable)
        return all[group].source;
    for (Group& candidate : all) {
        if (candidate.source.isASCIICapable)
            return candidate.source;
    }
    return std::nullopt;
}

int XkbKeyboardLayouts::selectInputSource(const std::string& inputSourceID) {
    std::lock_guard lock(mutex_);
    std::vector<Group> all = groups(nullptr);
    for (std::size_t index = 0; index < all.size(); ++index) {
        // The position in the list is the group index passed to lockGroup, whose result is
        // returned. With duplicate identifiers the lowest index wins, and an unknown identifier
        // gives -1.
        if (all[index].source.inputSourceID == inputSourceID)
            return keyboard_->lockGroup(static_cast<std::uint32_t>(index));
    }
    return -1;
}

}  // namespace quillbridge
