/*
 * Reads Qt's clipboard as items keyed by uniform type and writes items back to it. items()
 * collects the clipboard's MIME format names, lets ClipboardMimeMapping lay them out as items, and
 * wraps each layout in a QtClipboardItem that keeps only format names. The bytes are fetched from
 * the clipboard again on each request, so a clipboard that changed in between answers with its new
 * contents or with nothing. write() merges the items into one list of MIME formats and sets it as
 * a single QMimeData.
 */
#include "platform/linux/qt/QtDesktopClipboard.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QString>

#include "input/ClipboardMimeMapping.hpp"
#include "wire/ClipboardUniformType.hpp"

namespace quillbridge {
namespace {

// Reads the main clipboard (QClipboard::Clipboard), not the primary selection. Returns null when
// Qt gives no clipboard, and every reader below then answers nothing.
const QMimeData* currentMimeData() {
    auto* clipboard = QGuiApplication::clipboard();
    return clipboard ? clipboard->mimeData(QClipboard::Clipboard) : nullptr;
}

// One item of the clipboard: a file URL, and (for the first item) the clipboard's other formats.
class QtClipboardItem final : public DesktopClipboardItem {
public:
    // The formats by uniform type, in clipboard order; each type keeps the first format that maps to it.
    QtClipboardItem(std::optional<std::string> fileURL, std::optional<std::string> link,
                    std::vector<std::pair<std::string, QString>> formats)
        : fileURL_(std::move(fileURL)), link_(std::move(link)), formats_(std::move(formats)) {}

    // The file URL type comes first when there is one, then the mapped formats in their stored
    // order. link_ adds no type here: a URL type is listed only when the layout put one in
    // formats_.
    std::vector<std::string> types() const override {
        std::vector<std::string> types;
        if (fileURL_)
            types.emplace_back(ClipboardUniformType::fileURL().identifier());
        for (const auto& [type, format] : formats_)
            types.push_back(type);
        return types;
    }

    // Three types are answered apart from raw format bytes. The file URL and the link come from
    // what the layout found. Plain text comes from Qt's decoding of the clipboard's text, and only
    // when this item lists the text type, so an item whose layout had no text format gives none
    // even though the clipboard holds text.
    std::optional<std::string> string(std::string_view typeIdentifier) const override {
        if (isType(typeIdentifier, ClipboardUniformType::fileURL()))
            return fileURL_;
        if (isType(typeIdentifier, ClipboardUniformType::url()))
            return link_;
        if (isType(typeIdentifier, ClipboardUniformType::utf8PlainText())) {
            const auto* data = currentMimeData();
            if (!data || !data->hasText() || !hasType(typeIdentifier))
                return std::nullopt;
            return data->text().toStdString();
        }
        // Any other type is its format's bytes from data(), turned into a string.
        auto bytes = data(typeIdentifier);
        if (!bytes)
            return std::nullopt;
        return std::string(asText(*bytes));
    }

    // The three text-like types go through string(), so both accessors agree: for example, a file
    // URL always comes from fileURL_, never from clipboard bytes. string() answers these types
    // without calling data(), so the two never recurse.
    std::optional<Bytes> data(std::string_view typeIdentifier) const override {
        if (isType(typeIdentifier, ClipboardUniformType::utf8PlainText()) ||
            isType(typeIdentifier, ClipboardUniformType::url()) ||
            isType(typeIdentifier, ClipboardUniformType::fileURL())) {
            auto text = string(typeIdentifier);
            if (!text)
                return std::nullopt;
            return toBytes(*text);
        }
        // Finds the first stored format with this uniform type. Its MIME name is then looked up on
        // the current clipboard, which may no longer carry it.
        auto format =
            std::ranges::find_if(formats_, [&](const auto& entry) { return entry.first == typeIdentifier; });
        if (format == formats_.end())
            return std::nullopt;
        const auto* mimeData = currentMimeData();
        if (!mimeData || !mimeData->hasFormat(format->second))
            return std::nullopt;
        auto bytes = mimeData->data(format->second);
        return Bytes(bytes.begin(), bytes.end());
    }

private:
    // Tells whether the layout gave this item the type; it keeps plain text to the items that list
    // it.
    bool hasType(std::string_view typeIdentifier) const {
        return std::ranges::any_of(formats_,
                                   [&](const auto& entry) { return entry.first == typeIdentifier; });
    }

    std::optional<std::string> fileURL_;
    std::optional<std::string> link_;
    std::vector<std::pair<std::string, QString>> formats_;
};

}  // namespace

// Returns nullopt only when there is no clipboard to read; a clipboard with no formats still goes
// through the mapping.
std::optional<std::vector<std::unique_ptr<DesktopClipboardItem>>> QtDesktopClipboard::items() {
    const auto* data = currentMimeData();
    if (!data)
        return std::nullopt;
    std::vector<std::string> formatNames;
    for (const auto& format : data->formats())
        formatNames.push_back(format.toStdString());
    // Lets the mapping read a format's raw bytes while it lays out the items. A name the clipboard
    // lacks gives nothing rather than empty bytes.
    auto value = [data](std::string_view name) -> std::optional<std::string> {
        auto format = QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
        if (!data->hasFormat(format))
            return std::nullopt;
        auto bytes = data->data(format);
        return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    };

    std::vector<std::unique_ptr<DesktopClipboardItem>> items;
    for (auto& layout : ClipboardMimeMapping::itemLayouts(formatNames, value)) {
        std::vector<std::pair<std::string, QString>> formats;
        // Format names are stored as QString for the later lookups on the clipboard; the type
        // strings are moved out of the layout.
        for (auto& [type, name] : layout.formats)
            formats.emplace_back(std::move(type), QString::fromStdString(name));
        items.push_back(std::make_unique<QtClipboardItem>(std::move(layout.fileURL), std::move(layout.link),
                                                          std::move(formats)));
    }
    return items;
}

// Returns false when there is no clipboard or the merge yields no format; the clipboard is then
// left as it was.
bool QtDesktopClipboard::write(std::vector<DesktopClipboardWriteItem> items) {
    auto* clipboard = QGuiApplication::clipboard();
    if (!clipboard)
        return false;
    auto formats = ClipboardMimeMapping::merge(items);
    if (formats.empty())
        return false;
    auto mimeData = std::make_unique<QMimeData>();
    for (const auto& format : formats) {
        auto bytes = QByteArray(reinterpret_cast<const char*>(format.data.data()),
                                static_cast<qsizetype>(format.data.size()));
        // UTF-8 text is also given to setText, so Qt's text accessors see it. setData then stores
        // the same bytes under the format's own MIME name.
        if (format.mimeType == ClipboardMimeMapping::utf8TextMimeType)
            mimeData->setText(QString::fromUtf8(bytes));
        mimeData->setData(QString::fromStdString(format.mimeType), bytes);
    }
    // The clipboard takes ownership of the QMimeData passed to setMimeData, hence the release.
    clipboard->setMimeData(mimeData.release(), QClipboard::Clipboard);
    return true;
}

}  // namespace quillbridge
