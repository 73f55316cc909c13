/*
 * Turns an update feed document into release items. parse() reads the XML tokens once, keeping
 * count of element depth, and collects the fields of each item under rss/channel into a
 * PendingItem. When that item's end tag arrives, finish() checks the fields and either yields an
 * AppcastItem or a reason to leave the item out. A bad item never fails the whole feed; only the
 * size limit, a DTD, an XML error or a missing rss root or channel does.
 */
#include "platform/linux/update/AppcastParser.hpp"

#include <charconv>
#include <optional>

#include <QString>
#include <QUrl>
#include <QXmlStreamReader>

#include "core/Base64.hpp"

namespace quillbridge {
namespace {

// Byte count of a decoded Ed25519 signature; finish() drops items whose decoded signature has any
// other size.
constexpr std::size_t ed25519SignatureLength = 64;

// Attribute texts of an item's first enclosure, trimmed but unchecked until finish().
struct Enclosure {
    std::string url;
    std::string length;
    std::string signature;
};

// Fields gathered while inside one item element; an empty string means the element was absent.
struct PendingItem {
    std::string title;
    std::string version;
    std::string shortVersion;
    std::string description;
    std::optional<Enclosure> enclosure;
};

// Accepts only a full run of decimal digits: from_chars stops at any other character (caught by
// the end check) and reports values beyond uint64, so "123456" gives 123456 while "12kb" and "-1"
// give nothing. Twenty characters is the digit count of the largest uint64.
std::optional<std::uint64_t> parseLength(std::string_view text) {
    if (text.empty() || text.size() > 20) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Strict mode refuses addresses Qt would otherwise repair; the scheme is compared
// case-insensitively, and an empty host fails.
bool isHttpsURL(const std::string& text) {
    const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
    return url.isValid() && url.scheme().toLower() == QStringLiteral("https") && !url.host().isEmpty();
}

// Checks run in a fixed order and the first failure is the reason, so an item lacking both version
// and enclosure is dropped as "no version". A length of zero counts as invalid.
std::expected<AppcastItem, std::string> finish(const PendingItem& pending) {
    if (pending.version.empty()) {
        return std::unexpected("no version");
    }
    if (!pending.enclosure) {
        return std::unexpected("no enclosure");
    }
    const auto length = parseLength(pending.enclosure->length);
    if (!length || *length == 0) {
        return std::unexpected("no valid length");
    }
    auto signature = decodeBase64(pending.enclosure->signature);
    if (!signature || signature->size() != ed25519SignatureLength) {
        return std::unexpected("no 64-byte Base64 signature");
    }
    if (!isHttpsURL(pending.enclosure->url)) {
        return std::unexpected("no https address");
    }
    AppcastItem item;
    item.title = pending.title;
    item.versionString = pending.version;
    // An item with version 412 and no short version displays "412".
    item.displayVersionString = pending.shortVersion.empty() ? pending.version : pending.shortVersion;
    item.releaseNotes = pending.description;
    item.downloadURL = pending.enclosure->url;
    item.length = *length;
    item.edSignature = std::move(*signature);
    return item;
}

std::string trimmed(const QString& text) {
    return text.trimmed().toStdString();
}

}  // namespace

std::expected<std::vector<AppcastItem>, AppcastError> AppcastParser::parse(
    std::string_view document, std::vector<AppcastDroppedItem>* dropped) {
    // Checked before any parsing, so an oversized document is refused even if well-formed.
    if (document.size() > maximumFeedLength) {
        return std::unexpected(AppcastError::tooLarge);
    }
    QXmlStreamReader reader(QByteArray(document.data(), static_cast<qsizetype>(document.size())));
    const QString ours = QString::fromUtf8(updateNamespace);
    std::vector<AppcastItem> items;
    std::optional<PendingItem> item;
    bool sawRSS = false;
    bool sawChannel = false;
    // 1 is the root, 2 its children, 3 items, 4 item fields. Elements read with readElementText
    // have their end tag consumed inside that call, so the loop never sees it and those branches
    // decrement depth themselves.
    int depth = 0;
    while (!reader.atEnd()) {
        const auto token = reader.readNext();
        if (token == QXmlStreamReader::DTD) {
            // No document types: nothing here needs entities of its own.
            return std::unexpected(AppcastError::malformed);
        }
        if (token == QXmlStreamReader::EndElement) {
            --depth;
            // A valid item is kept; an invalid one goes to dropped with its version, its address
            // if any, and the reason.
            if (item && reader.name() == QStringLiteral("item") && reader.namespaceUri().isEmpty()) {
                if (auto finished = finish(*item)) {
                    items.push_back(std::move(*finished));
                } else if (dropped) {
                    dropped->push_back({item->version, item->enclosure ? item->enclosure->url : std::string(),
                                        std::move(finished.error())});
                }
                item.reset();
            }
            continue;
        }
        if (token != QXmlStreamReader::StartElement) {
            continue;
        }
        ++depth;
        const auto name = reader.name();
        const bool plain = reader.namespaceUri().isEmpty();
        // Anything other than an unqualified rss root stops parsing at once.
        if (depth == 1) {
            if (!plain || name != QStringLiteral("rss")) {
                return std::unexpected(AppcastError::notAFeed);
            }
            sawRSS = true;
        } else if (depth == 2 && plain && name == QStringLiteral("channel")) {
            sawChannel = true;
        } else if (depth == 3 && sawChannel && plain && name == QStringLiteral("item")) {
            item.emplace();
        } else if (depth == 4 && item) {
            if (plain && name == QStringLiteral("title")) {
                item->title = trimmed(reader.readElementText());
                --depth;
            } else if (plain && name == QStringLiteral("description")) {
                // Text of child elements is kept but their tags are dropped, giving the plain text
                // AppcastItem promises.
                item->description = trimmed(reader.readElementText(QXmlStreamReader::IncludeChildElements));
                --depth;
            } else if (reader.namespaceUri() == ours && name == QStringLiteral("version")) {
                item->version = trimmed(reader.readElementText());
                --depth;
            } else if (reader.namespaceUri() == ours && name == QStringLiteral("shortVersionString")) {
                item->shortVersion = trimmed(reader.readElementText());
                --depth;
            } else if (plain && name == QStringLiteral("enclosure") && !item->enclosure) {
                const auto attributes = reader.attributes();
                item->enclosure = Enclosure{
                    attributes.value(QStringLiteral("url")).toString().trimmed().toStdString(),
                    attributes.value(QStringLiteral("length")).toString().trimmed().toStdString(),
                    attributes.value(ours, QStringLiteral("edSignature")).toString().trimmed().toStdString(),
                };
            }
        }
    }
    // An error from the reader (ill-formed or truncated XML) refuses the whole feed, even when
    // items were already collected.
    if (reader.hasError()) {
        return std::unexpected(AppcastError::malformed);
    }
    // A channel with no valid items gives an empty list, not an error.
    if (!sawRSS || !sawChannel) {
        return std::unexpected(AppcastError::notAFeed);
    }
    return items;
}

}  // namespace quillbridge
