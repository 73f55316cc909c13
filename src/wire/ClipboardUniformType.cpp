/*
 * Builds the type vocabulary once from a constant table of space-separated strings. Each row is
 * split into a Declaration whose spans point at vectors owned by a single function-static Table.
 * Every lookup, whether by identifier, extension or MIME type, walks that table linearly with
 * ASCII-case-insensitive matching. A found type is just a pointer to its Declaration, so equality
 * is pointer identity, and conformance follows each row's parent identifiers recursively through
 * the same table. The file-like pasteboard set is a second static built on first use, and it takes
 * one of its members from the table.
 */
#include "wire/ClipboardUniformType.hpp"

#include <array>
#include <cstddef>
#include <vector>

#include "core/UnicodeText.hpp"

namespace quillbridge {
namespace {

// One row of the table: identifier, the identifiers it directly conforms to, its file name extensions
// (preferred first) and its MIME type; lists are separated by spaces.
struct Row {
    std::string_view identifier;
    std::string_view conformsTo;
    std::string_view filenameExtensions;
    std::string_view mimeType;
};

// Order matters for first-match lookups, since withFilenameExtension and withMimeType return the
// earliest matching row. A parent may be named before its own row appears, as the document rows do
// with public.zip-archive, because find searches the whole table.
constexpr Row rows[] = {
    // The abstract roots.
    {"public.item", "", "", ""},
    {"public.content", "public.item", "", ""},
    {"public.data", "public.item", "", ""},
    {"public.composite-content", "public.content", "", ""},
    {"public.archive", "public.data", "", ""},
    {"public.audiovisual-content", "public.data public.content", "", ""},
    // Text.
    {"public.text", "public.data public.content", "", ""},
    {"public.plain-text", "public.text", "txt text", "text/plain"},
    {"public.utf8-plain-text", "public.plain-text", "", "text/plain;charset=utf-8"},
    {"public.utf16-plain-text", "public.plain-text", "", "text/plain;charset=utf-16"},
    {"public.utf16-external-plain-text", "public.plain-text", "", ""},
    {"public.delimited-values-text", "public.text", "", ""},
    {"public.comma-separated-values-text", "public.delimited-values-text", "csv", "text/csv"},
    {"public.tab-separated-values-text", "public.delimited-values-text", "tsv", "text/tab-separated-values"},
    {"public.rtf", "public.text", "rtf", "text/rtf"},
    {"com.apple.flat-rtfd", "public.data public.composite-content", "", ""},
    {"public.html", "public.text", "html htm", "text/html"},
    {"public.xml", "public.text", "xml", "application/xml"},
    {"public.json", "public.text", "json", "application/json"},
    {"net.daringfireball.markdown", "public.plain-text", "md markdown", "text/markdown"},
    {"public.vcard", "public.text", "vcf vcard", "text/vcard"},
    // Links.
    {"public.url", "public.data", "", ""},
    {"public.file-url", "public.url", "", ""},
    // Images.
    {"public.image", "public.data public.content", "", ""},
    {"public.png", "public.image", "png", "image/png"},
    {"public.jpeg", "public.image", "jpeg jpg jpe", "image/jpeg"},
    {"public.tiff", "public.image", "tiff tif", "image/tiff"},
    {"com.compuserve.gif", "public.image", "gif", "image/gif"},
    {"com.microsoft.bmp", "public.image", "bmp", "image/bmp"},
    {"public.heif-standard", "public.image", "", ""},
    {"public.heic", "public.heif-standard", "heic", "image/heic"},
    {"public.heif", "public.heif-standard", "heif", "image/heif"},
    {"public.avif", "public.image", "avif", "image/avif"},
    {"org.webmproject.webp", "public.image", "webp", "image/webp"},
    {"public.svg-image", "public.image", "svg", "image/svg+xml"},
    {"com.microsoft.ico", "public.image", "ico", "image/vnd.microsoft.icon"},
    {"com.apple.icns", "public.image", "icns", ""},
    {"public.jpeg-2000", "public.image", "jp2", "image/jp2"},
    {"com.adobe.photoshop-image", "public.image", "psd", "image/vnd.adobe.photoshop"},
    {"public.camera-raw-image", "public.image", "", ""},
    // Documents.
    {"com.adobe.pdf", "public.data public.composite-content", "pdf", "application/pdf"},
    {"com.microsoft.word.doc", "public.data public.composite-content", "doc", "application/msword"},
    {"org.openxmlformats.wordprocessingml.document", "public.zip-archive public.composite-content", "docx",
     "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"org.openxmlformats.spreadsheetml.sheet", "public.zip-archive public.composite-content", "xlsx",
     "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"org.openxmlformats.presentationml.presentation", "public.zip-archive public.composite-content", "pptx",
     "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    // Sound and video.
    {"public.audio", "public.audiovisual-content", "", ""},
    {"public.mp3", "public.audio", "mp3", "audio/mpeg"},
    {"public.mpeg-4-audio", "public.audio", "m4a", "audio/mp4"},
    {"com.microsoft.waveform-audio", "public.audio", "wav wave", "audio/wav"},
    {"public.aiff-audio", "public.audio", "aiff aif", "audio/aiff"},
    {"org.xiph.flac", "public.audio", "flac", "audio/flac"},
    {"public.movie", "public.audiovisual-content", "", ""},
    {"public.video", "public.movie", "", ""},
    {"public.mpeg-4", "public.movie", "mp4", "video/mp4"},
    {"com.apple.quicktime-movie", "public.movie", "mov qt", "video/quicktime"},
    {"org.webmproject.webm", "public.movie", "webm", "video/webm"},
    // Archives.
    {"public.zip-archive", "public.archive", "zip", "application/zip"},
    {"org.gnu.gnu-zip-archive", "public.archive", "gz gzip", "application/gzip"},
    {"public.tar-archive", "public.archive", "tar", "application/x-tar"},
};

// Sizes every per-row array in Table and bounds the recursion depth in conformsTo.
constexpr std::size_t rowCount = std::size(rows);

// Splits on single spaces into views of the input, dropping the empty pieces that runs of spaces
// or a leading or trailing space would give. Example: "jpeg jpg jpe" gives jpeg, jpg, jpe in that
// order, and "" gives an empty vector, which is how rows with no parents or extensions get empty
// spans.
std::vector<std::string_view> splitList(std::string_view list) {
    std::vector<std::string_view> items;
    while (!list.empty()) {
        auto space = list.find(' ');
        auto item = list.substr(0, space);
        if (!item.empty())
            items.push_back(item);
        // With no space left, item was the whole remainder; without this break, remove_prefix(npos
        // + 1) would wrap to remove_prefix(0) and the loop would never end.
        if (space == std::string_view::npos)
            break;
        list.remove_prefix(space + 1);
    }
    return items;
}

// Folds only A to Z and leaves every other byte, non-ASCII ones included, as it is, so matching is
// exact outside ASCII letters.
char lowerAscii(char character) {
    return character >= 'A' && character <= 'Z' ? static_cast<char>(character - 'A' + 'a') : character;
}

// Differing lengths are rejected before any byte is compared, so "PNG" matches "png" but "png "
// never does.
bool equalIgnoringAsciiCase(std::string_view left, std::string_view right) {
    if (left.size() != right.size())
        return false;
    for (std::size_t index = 0; index < left.size(); ++index) {
        if (lowerAscii(left[index]) != lowerAscii(right[index]))
            return false;
    }
    return true;
}

// The table with its lists split, built once. The string views point into the literals above.
struct Table {
    // These vectors own the split lists, and each Declaration's spans view them. They must stay
    // untouched once the constructor has run, and the Table is only reached through the static in
    // table().
    std::array<std::vector<std::string_view>, rowCount> parents;
    std::array<std::vector<std::string_view>, rowCount> extensions;
    std::array<ClipboardUniformType::Declaration, rowCount> declarations;

    Table() {
        for (std::size_t index = 0; index < rowCount; ++index) {
            parents[index] = splitList(rows[index].conformsTo);
            extensions[index] = splitList(rows[index].filenameExtensions);
            // Built only after both lists are filled, because the spans capture the vectors'
            // current buffers; a later reassignment of parents[index] or extensions[index] would
            // leave a span dangling.
            declarations[index] = {rows[index].identifier, parents[index], extensions[index],
                                   rows[index].mimeType};
        }
    }

    // Linear scan that returns the first case-insensitive match as a pointer into declarations.
    // That array lives in the static instance, so the pointer stays valid and serves as the
    // identity that ClipboardUniformType compares.
    const ClipboardUniformType::Declaration* find(std::string_view identifier) const {
        for (const auto& declaration : declarations) {
            if (equalIgnoringAsciiCase(declaration.identifier, identifier))
                return &declaration;
        }
        return nullptr;
    }
};

// Function-local static, built on first use; the language runs its initialization once, even when
// first calls happen concurrently.
const Table& table() {
    static const Table instance;
    return instance;
}

// Depth-first search over parent identifiers; a parent name the table lacks is skipped rather than
// treated as failure. Example: public.png against "public.data" fails the identity test, follows
// public.image at depth 1, and that row's first parent, public.data, matches.
bool conformsTo(const ClipboardUniformType::Declaration& declaration, std::string_view supertype,
                std::size_t depth) {
    // Exact, case-sensitive comparison; conforms passes an identifier taken from a table row, so
    // the case already agrees.
    if (declaration.identifier == supertype)
        return true;
    // A chain longer than the row count must revisit some row, so stopping here cannot cut off a
    // real conformance path.
    if (depth > rowCount)
        return false;  // the table has no cycles; this only bounds a faulty edit
    for (auto parent : declaration.conformsTo) {
        const auto* found = table().find(parent);
        if (found && conformsTo(*found, supertype, depth + 1))
            return true;
    }
    return false;
}

}  // namespace

// Case-insensitive: "PUBLIC.PNG" yields the same Declaration pointer as "public.png", so the two
// results compare equal.
std::optional<ClipboardUniformType> ClipboardUniformType::withIdentifier(std::string_view identifier) {
    const auto* found = table().find(identifier);
    if (!found)
        return std::nullopt;
    return ClipboardUniformType(found);
}

std::optional<ClipboardUniformType> ClipboardUniformType::withFilenameExtension(
    std::string_view filenameExtension, const ClipboardUniformType& supertype) {
    // Split lists never hold empty items, so an empty extension could not match anyway; this check
    // only returns early.
    if (filenameExtension.empty())
        return std::nullopt;
    // Keeps scanning past a row that claims the extension but fails conformance. Example: "txt"
    // with text() as supertype finds public.plain-text, whose parent public.text matches; with
    // image() as supertype it finds nothing.
    for (const auto& declaration : table().declarations) {
        for (auto candidate : declaration.filenameExtensions) {
            if (equalIgnoringAsciiCase(candidate, filenameExtension)) {
                ClipboardUniformType type(&declaration);
                if (type.conforms(supertype))
                    return type;
            }
        }
    }
    return std::nullopt;
}

std::optional<ClipboardUniformType> ClipboardUniformType::withMimeType(std::string_view mimeType) {
    // Most rows have an empty MIME type, so without this check an empty argument would match the
    // first of them, public.item.
    if (mimeType.empty())
        return std::nullopt;
    for (const auto& declaration : table().declarations) {
        // Full-string comparison: "text/plain" finds public.plain-text, "text/plain;charset=utf-8"
        // finds public.utf8-plain-text, and a parameter spelled any other way finds nothing.
        if (equalIgnoringAsciiCase(declaration.mimeType, mimeType))
            return ClipboardUniformType(&declaration);
    }
    return std::nullopt;
}

namespace {
// Precondition: identifier must be in the table, because the optional is dereferenced without a
// check.
ClipboardUniformType known(std::string_view identifier) {
    // Every name below is in the table; the tests check each.
    return *ClipboardUniformType::withIdentifier(identifier);
}
}  // namespace

// Each accessor repeats the table lookup on every call; the results compare equal across calls
// because they point at the same Declaration.
ClipboardUniformType ClipboardUniformType::item() {
    return known("public.item");
}
ClipboardUniformType ClipboardUniformType::data() {
    return known("public.data");
}
ClipboardUniformType ClipboardUniformType::content() {
    return known("public.content");
}
ClipboardUniformType ClipboardUniformType::text() {
    return known("public.text");
}
ClipboardUniformType ClipboardUniformType::plainText() {
    return known("public.plain-text");
}
ClipboardUniformType ClipboardUniformType::utf8PlainText() {
    return known("public.utf8-plain-text");
}
ClipboardUniformType ClipboardUniformType::url() {
    return known("public.url");
}
ClipboardUniformType ClipboardUniformType::fileURL() {
    return known("public.file-url");
}
ClipboardUniformType ClipboardUniformType::image() {
    return known("public.image");
}
ClipboardUniformType ClipboardUniformType::png() {
    return known("public.png");
}

// Span over the static array, valid for the rest of the program.
std::span<const ClipboardUniformType::Declaration> ClipboardUniformType::declarations() {
    return table().declarations;
}

std::string_view ClipboardUniformType::identifier() const {
    return declaration_->identifier;
}

std::span<const std::string_view> ClipboardUniformType::filenameExtensions() const {
    return declaration_->filenameExtensions;
}

// The first listed extension wins, e.g. "jpeg" rather than "jpg" for public.jpeg; types with no
// extensions, such as public.text, give nothing.
std::optional<std::string_view> ClipboardUniformType::preferredFilenameExtension() const {
    if (declaration_->filenameExtensions.empty())
        return std::nullopt;
    return declaration_->filenameExtensions.front();
}

// An empty MIME string in the table means none, so e.g. public.url gives nothing rather than "".
std::optional<std::string_view> ClipboardUniformType::preferredMimeType() const {
    if (declaration_->mimeType.empty())
        return std::nullopt;
    return declaration_->mimeType;
}

// Example: png().conforms(data()) is true through public.image, while data().conforms(png()) is
// false, because conformance only follows parents upward.
bool ClipboardUniformType::conforms(const ClipboardUniformType& supertype) const {
    return conformsTo(*declaration_, supertype.identifier(), 0);
}

// Built once on first call; building it calls fileURL(), so the type table is initialized before
// this set is.
const std::set<std::string>& fileLikePasteboardTypes() {
    static const std::set<std::string> types{
        "NSFilenamesPboardType",
        "com.apple.alias-file",
        "com.apple.bookmark",
        "com.apple.pasteboard.promised-file-content-type",
        "com.apple.pasteboard.promised-file-name",
        "com.apple.pasteboard.promised-suggested-file-name",
        "com.apple.pasteboard.promised-file-url",
        "com.apple.NSFilePromiseItemMetaData",
        "com.apple.pasteboard.NSFilePromiseID",
        std::string(ClipboardUniformType::fileURL().identifier()),
    };
    return types;
}

// Matching here is exact and case-sensitive, unlike the table lookups, because the set holds plain
// strings rather than Declarations.
bool isFileLikePasteboardType(std::string_view typeIdentifier) {
    const auto& types = fileLikePasteboardTypes();
    // This first lookup catches an input spelled exactly like a set member; the decomposed form is
    // tried only when it fails.
    if (types.contains(std::string(typeIdentifier)))
        return true;
    // The set holds ASCII text, which is its own canonical decomposition.
    return types.contains(canonicalDecomposition(typeIdentifier));
}

// Goes through the table rather than comparing strings, so the identifier matches
// case-insensitively and an unknown identifier gives false.
bool isType(std::string_view typeIdentifier, const ClipboardUniformType& type) {
    auto found = ClipboardUniformType::withIdentifier(typeIdentifier);
    return found && *found == type;
}

}  // namespace quillbridge
