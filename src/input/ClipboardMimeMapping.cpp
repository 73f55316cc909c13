/*
 * Translates between the platform's uniform type identifiers and desktop MIME or X11 format names,
 * in both directions. When writing, merge flattens the values of every clipboard item into one
 * list of desktop formats and gathers their file and web URLs into the two file-list formats. When
 * reading, itemLayouts parses those list formats through listedURLs, turns each file URL into its
 * own item, and maps the other format names back through typeIdentifier. mimeType and
 * typeIdentifier first try text and URL types, then the uniform-type table, and finally pass
 * reverse-DNS-shaped names through unchanged.
 */
#include "input/ClipboardMimeMapping.hpp"

#include <algorithm>
#include <array>

#include "core/UnicodeText.hpp"
#include "input/ClipboardURL.hpp"
#include "wire/ClipboardRepresentation.hpp"
#include "wire/ClipboardUniformType.hpp"

namespace quillbridge {
namespace {

// X11 and plain-text names that all mean the desktop's (UTF-8) text.
constexpr std::array<std::string_view, 5> textFormats{"text/plain", "text/plain;charset=utf-8", "UTF8_STRING",
                                                      "STRING", "TEXT"};

// "com.example.private": dotted, no "/", no white space, a valid identifier.
bool isReverseDnsShaped(std::string_view name) {
    // An empty name returns here, before front() and back() are read; MIME types such as
    // "image/png" and single words such as "TEXT" are also rejected here.
    if (name.find('.') == std::string_view::npos || name.find('/') != std::string_view::npos)
        return false;
    if (name.front() == '.' || name.back() == '.')
        return false;
    if (std::ranges::any_of(name, [](char c) { return c == ' ' || c == '\t'; }))
        return false;
    return isValidClipboardTypeIdentifier(name);
}

std::string textOf(const DesktopClipboardValue& value) {
    // A value holds either a string or Bytes; textOf and bytesOf convert whichever one it holds.
    if (const auto* text = std::get_if<std::string>(&value.value))
        return *text;
    const auto& bytes = std::get<Bytes>(value.value);
    return std::string(asText(bytes));
}

Bytes bytesOf(const DesktopClipboardValue& value) {
    if (const auto* bytes = std::get_if<Bytes>(&value.value))
        return *bytes;
    return toBytes(std::get<std::string>(value.value));
}

// The URLs that the clipboard's file-list formats name, in the order of the first format that has any.
std::vector<std::string> listedURLsOf(
    const std::vector<std::string>& formatNames,
    const std::function<std::optional<std::string>(std::string_view formatName)>& value) {
    // The URI list is tried before the copied-files format; a listed format whose value is missing
    // or has no URL lines falls through to the next one.
    for (auto mime : {ClipboardMimeMapping::uriListMimeType, ClipboardMimeMapping::copiedFilesMimeType}) {
        if (std::ranges::find(formatNames, mime) == formatNames.end())
            continue;
        auto text = value(mime);
        if (!text)
            continue;
        auto urls = ClipboardMimeMapping::listedURLs(mime, *text);
        if (!urls.empty())
            return urls;
    }
    return {};
}

}  // namespace

// Both plain-text types map to the one UTF-8 text MIME type, and both URL types map to the URI
// list.
std::optional<std::string> ClipboardMimeMapping::mimeType(std::string_view typeIdentifier) {
    if (isType(typeIdentifier, ClipboardUniformType::utf8PlainText()) ||
        isType(typeIdentifier, ClipboardUniformType::plainText()))
        return std::string(utf8TextMimeType);
    if (isType(typeIdentifier, ClipboardUniformType::url()) ||
        isType(typeIdentifier, ClipboardUniformType::fileURL()))
        return std::string(uriListMimeType);
    if (auto type = ClipboardUniformType::withIdentifier(typeIdentifier)) {
        if (auto mime = type->preferredMimeType())
            return std::string(*mime);
    }
    // An unknown identifier such as "com.example.private" is used as its own format name, and
    // typeIdentifier maps it back the same way.
    if (isReverseDnsShaped(typeIdentifier))
        return std::string(typeIdentifier);
    return std::nullopt;
}

std::optional<std::string> ClipboardMimeMapping::typeIdentifier(std::string_view mimeType) {
    if (mimeType.empty())
        return std::nullopt;
    // The match ignores ASCII case, so "utf8_string" and "Text/Plain" also count as UTF-8 text.
    for (auto text : textFormats) {
        if (equalsIgnoringAsciiCase(mimeType, text))
            return std::string(ClipboardUniformType::utf8PlainText().identifier());
    }
    // Both file-list formats map to the file URL type; itemLayouts re-types them when a web link
    // is present.
    if (isFileListMimeType(mimeType))
        return std::string(ClipboardUniformType::fileURL().identifier());
    if (auto type = ClipboardUniformType::withMimeType(mimeType))
        return std::string(type->identifier());
    if (isReverseDnsShaped(mimeType))
        return std::string(mimeType);
    return std::nullopt;
}

bool ClipboardMimeMapping::isFileListMimeType(std::string_view mimeType) {
    return equalsIgnoringAsciiCase(mimeType, uriListMimeType) ||
           equalsIgnoringAsciiCase(mimeType, copiedFilesMimeType);
}

std::vector<DesktopClipboardFormat> ClipboardMimeMapping::merge(
    const std::vector<DesktopClipboardWriteItem>& items) {
    std::vector<DesktopClipboardFormat> formats;
    std::vector<std::string> fileURLs;
    std::optional<std::string> link;
    std::optional<std::size_t> fileListPosition;  // where the file formats go: where the first URL was

    // Searches the formats gathered from all items so far, not just from the current one.
    auto hasFormat = [&](std::string_view mime) {
        return std::ranges::any_of(formats, [&](const auto& format) { return format.mimeType == mime; });
    };

    // The first item keeps every distinct format it has. A later item adds only MIME types that no
    // earlier item produced: items A{png} and B{png, html} give png from A and html from B.
    for (std::size_t itemIndex = 0; itemIndex < items.size(); ++itemIndex) {
        // Formats that this item has given so far: the first item keeps all of its own.
        std::vector<std::string> ownFormats;
        for (const auto& value : items[itemIndex].values) {
            // File URLs from all items are collected instead of emitted, and the position of the
            // first one in formats marks where the list formats will go.
            if (isType(value.typeIdentifier, ClipboardUniformType::fileURL())) {
                fileURLs.push_back(textOf(value));
                if (!fileListPosition)
                    fileListPosition = formats.size();
                continue;
            }
            if (isType(value.typeIdentifier, ClipboardUniformType::url())) {
                // Only the first web link is kept; later links are dropped.
                if (!link)
                    link = textOf(value);
                if (!fileListPosition)
                    fileListPosition = formats.size();
                continue;
            }
            auto mime = mimeType(value.typeIdentifier);
            // Values with no MIME mapping are skipped, as are repeats within the same item.
            if (!mime || std::ranges::find(ownFormats, *mime) != ownFormats.end())
                continue;
            if (itemIndex > 0 && hasFormat(*mime))
                continue;
            ownFormats.push_back(*mime);
            formats.push_back({*mime, bytesOf(value)});
        }
    }

    std::vector<DesktopClipboardFormat> listFormats;
    if (!fileURLs.empty()) {
        // For URLs u1 and u2 the URI list is "u1\r\nu2\r\n" and the copied-files text is
        // "copy\nu1\nu2".
        std::string uriList;
        std::string copiedFiles = "copy";
        for (const auto& url : fileURLs) {
            uriList += url + "\r\n";
            copiedFiles += "\n" + url;
        }
        listFormats.push_back({std::string(uriListMimeType), toBytes(uriList)});
        listFormats.push_back({std::string(copiedFilesMimeType), toBytes(copiedFiles)});
    } else if (link) {
        listFormats.push_back({std::string(uriListMimeType), toBytes(*link + "\r\n")});
    }
    // The position was recorded before any later push, so it is at most formats.size() and the
    // insert is in range.
    if (fileListPosition) {
        formats.insert(formats.begin() + static_cast<std::ptrdiff_t>(*fileListPosition), listFormats.begin(),
                       listFormats.end());
    }
    return formats;
}

std::vector<DesktopClipboardItemLayout> ClipboardMimeMapping::itemLayouts(
    const std::vector<std::string>& formatNames,
    const std::function<std::optional<std::string>(std::string_view formatName)>& value) {
    std::vector<std::string> fileURLs;
    std::optional<std::string> link;
    // Only the first web link that linkString accepts is kept; any other non-file string is
    // dropped.
    for (auto& url : listedURLsOf(formatNames, value)) {
        if (ClipboardURL::isFileURL(url))
            fileURLs.push_back(std::move(url));
        else if (!link && ClipboardURL::linkString(url))
            link = std::move(url);
    }

    std::vector<std::pair<std::string, std::string>> formats;
    for (const auto& name : formatNames) {
        auto type = typeIdentifier(name);
        if (!type)
            continue;
        // Without a link the list format is not offered, because its files become items. With a
        // link it is offered as the URL type and read from this format name.
        if (isFileListMimeType(name)) {
            // The list formats are read above: its links travel as the URL type, its files as items.
            if (!link)
                continue;
            type = std::string(ClipboardUniformType::url().identifier());
        }
        // The first format name for each type wins; for example, "UTF8_STRING" listed before
        // "text/plain" supplies the UTF-8 text.
        if (std::ranges::any_of(formats, [&](const auto& entry) { return entry.first == *type; }))
            continue;
        formats.emplace_back(std::move(*type), name);
    }

    std::vector<DesktopClipboardItemLayout> items;
    // With no files and no mappable format, no item is returned.
    if (fileURLs.empty()) {
        if (!formats.empty())
            items.push_back({std::nullopt, std::move(link), std::move(formats)});
        return items;
    }
    // The first file carries the link and every format. Each further file becomes a bare item, so
    // three files give three items and only the first has formats.
    items.push_back({std::move(fileURLs.front()), std::move(link), std::move(formats)});
    for (std::size_t index = 1; index < fileURLs.size(); ++index)
        items.push_back({std::move(fileURLs[index]), std::nullopt, {}});
    return items;
}

// Splits the value into lines on '\n' and trims a trailing '\r'. Empty lines and '#' lines are
// skipped, and so is the first (verb) line of the copied-files format.
std::vector<std::string> ClipboardMimeMapping::listedURLs(std::string_view mimeType, std::string_view value) {
    bool copiedFiles = equalsIgnoringAsciiCase(mimeType, copiedFilesMimeType);
    std::vector<std::string> urls;
    bool first = true;
    while (!value.empty() || first) {
        auto end = value.find('\n');
        auto line = value.substr(0, end);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        bool verbLine = copiedFiles && first;
        first = false;
        if (!verbLine && !line.empty() && line.front() != '#')
            urls.emplace_back(line);
        if (end == std::string_view::npos)
            break;
        value.remove_prefix(end + 1);
    }
    return urls;
}

}  // namespace quillbridge
