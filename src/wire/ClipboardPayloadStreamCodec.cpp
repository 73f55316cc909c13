/*
 * Moves a clipboard transfer payload over a byte stream in both directions. write sends a one-byte
 * item count, then for each item a two-byte header, optional file metadata (two lengths, filename,
 * content type) and, for each representation, a six-byte header, the identifier and the data in
 * slices; only the last slice of the last representation ends the stream. read receives the same
 * fields, checking each against the declared body length and ClipboardLimits before taking it,
 * with BodyProgress passed through readItem, readFileMetadata and readRepresentation to count
 * consumed bytes and payload-wide totals. receiveBytes takes a body of known length without
 * parsing it, and the transfer result is one byte that ends its own stream.
 */
#include "wire/ClipboardPayloadStreamCodec.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/cancellation_state.hpp>
#include <asio/error.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>

#include "core/BigEndian.hpp"
#include "core/UnicodeText.hpp"
#include "wire/ClipboardLimits.hpp"

namespace quillbridge {
namespace {

// Every malformed field, length or count is reported through this one error code, so a caller
// cannot tell which check failed.
[[noreturn]] void throwInvalidPayload() {
    throw ClipboardPayloadStreamCodecException(ClipboardPayloadStreamCodecError::invalidPayload);
}

// Cancellation is only polled between fields and slices, not during a pending receive; it surfaces
// as operation_aborted, distinct from invalidPayload.
void throwIfCancelled(const asio::cancellation_state& cancellation) {
    if (cancellation.cancelled() != asio::cancellation_type::none) {
        throw asio::system_error(asio::error::operation_aborted);
    }
}

// Receives exactly `byteCount` bytes that must not end the stream.
asio::awaitable<Bytes> receiveField(ByteStreamReader& stream, std::size_t byteCount) {
    // A short answer is rejected, and so is an end of stream even with all bytes present, because
    // a fixed-size field is never the body's last bytes.
    auto received = co_await stream.receive(byteCount);
    if (received.content.size() != byteCount || received.endOfStream)
        throwInvalidPayload();
    co_return std::move(received.content);
}

// Waits for the end of the peer's direction right after the bytes taken so far. A QUIC peer may end a stream
// with its last bytes or, in a later frame, with an empty one: both are the same end. A further byte is not.
asio::awaitable<void> receiveEndOfStream(ByteStreamReader& stream) {
    // Asks for one byte so that an empty final receive counts as the end, while any content means
    // the peer sent more than it declared.
    auto received = co_await stream.receive(1);
    if (!received.content.empty() || !received.endOfStream)
        throwInvalidPayload();
}

// Receives one representation's data in slices. Only the slice that completes the data of the body's last
// representation may end the stream, and the stream must end right after it.
asio::awaitable<Bytes> receiveData(ByteStreamReader& stream, std::size_t byteCount, bool endsBody,
                                   const asio::cancellation_state& cancellation) {
    Bytes data;
    // Reserves at most one slice up front, so a large declared count does not allocate memory
    // before its bytes arrive.
    data.reserve(std::min(byteCount, ClipboardLimits::maximumSliceByteCount));
    std::size_t remaining = byteCount;
    while (remaining > 0) {
        throwIfCancelled(cancellation);
        std::size_t sliceByteCount = std::min(remaining, ClipboardLimits::maximumSliceByteCount);
        auto received = co_await stream.receive(sliceByteCount);
        if (received.content.size() != sliceByteCount)
            throwInvalidPayload();
        // The stream may end only on the slice that brings remaining to zero; with remaining 5 and
        // a larger slice limit, sliceByteCount is 5 and this slice ends the stream if the data
        // ends the body.
        bool endsStream = endsBody && sliceByteCount == remaining;
        if (received.endOfStream && !endsStream)
            throwInvalidPayload();
        std::size_t needed = data.size() + sliceByteCount;
        // Capacity grows by doubling but never beyond byteCount, so the buffer tracks what has
        // actually been received; with capacity C and needed C + s, it reserves min(byteCount,
        // 2C).
        if (data.capacity() < needed)
            data.reserve(std::min(byteCount, std::max(needed, 2 * data.capacity())));
        appendBytes(data, received.content);
        remaining -= sliceByteCount;
        // The end was not flagged with the final slice, so it must arrive on its own as an empty
        // frame.
        if (endsStream && !received.endOfStream)
            co_await receiveEndOfStream(stream);
    }
    co_return data;
}

// An empty result from the big-endian read, when fewer than two bytes remain after cursor, becomes
// invalidPayload.
std::uint16_t readUInt16(const Bytes& bytes, std::size_t& cursor) {
    auto value = readBigEndianUInt16(bytes, cursor);
    if (!value)
        throwInvalidPayload();
    return *value;
}

std::uint32_t readUInt32(const Bytes& bytes, std::size_t& cursor) {
    auto value = readBigEndianUInt32(bytes, cursor);
    if (!value)
        throwInvalidPayload();
    return *value;
}

// How far a body's reading got: what was consumed of its declared length, and the totals its limits bound.
struct BodyProgress {
    std::uint64_t byteCount = 0;
    // Advanced only after a field has been fully received and validated.
    std::uint64_t consumed = 0;
    // Payload-wide running totals checked against the per-payload limits in readItem and
    // readRepresentation.
    std::size_t representationTotal = 0;
    std::uint64_t dataTotal = 0;
};

// An item's file metadata: its two length fields, then the suggested filename and the content type.
asio::awaitable<ClipboardFileMetadata> readFileMetadata(ByteStreamReader& stream, BodyProgress& progress) {
    // Every field is checked to fit the remaining declared length before it is received, so the
    // reader never waits for bytes beyond the body.
    if (progress.consumed + 4 > progress.byteCount)
        throwInvalidPayload();
    auto lengths = co_await receiveField(stream, 4);
    std::size_t cursor = 0;
    std::size_t filenameByteCount = readUInt16(lengths, cursor);
    std::size_t contentTypeByteCount = readUInt16(lengths, cursor);
    // Both lengths must be nonzero and within limits, and the whole metadata must fit: with
    // consumed 3 and byteCount 20, lengths 10 and 5 give 3 + 4 + 10 + 5 = 22 and are rejected.
    if (filenameByteCount < 1 || filenameByteCount > ClipboardLimits::maximumSuggestedFilenameByteCount ||
        contentTypeByteCount < 1 || contentTypeByteCount > ClipboardLimits::maximumTypeIdentifierByteCount ||
        progress.consumed + 4 + filenameByteCount + contentTypeByteCount > progress.byteCount) {
        throwInvalidPayload();
    }
    auto filename = co_await receiveField(stream, filenameByteCount);
    auto contentType = co_await receiveField(stream, contentTypeByteCount);
    // Both texts must be valid UTF-8 before they are copied into strings for
    // ClipboardFileMetadata::make.
    if (!isValidUtf8(asText(filename)) || !isValidUtf8(asText(contentType)))
        throwInvalidPayload();
    auto fileMetadata =
        ClipboardFileMetadata::make(std::string(asText(filename)), std::string(asText(contentType)));
    if (!fileMetadata)
        throwInvalidPayload();
    progress.consumed += 4 + filenameByteCount + contentTypeByteCount;
    co_return std::move(*fileMetadata);
}

// One representation: its header, its type identifier (unique within the item by canonical decomposition,
// `seenIdentifiers`) and its data, which ends the stream when `endsBody`.
asio::awaitable<ClipboardRepresentation> readRepresentation(ByteStreamReader& stream, BodyProgress& progress,
                                                            std::vector<std::string>& seenIdentifiers,
                                                            bool endsBody,
                                                            const asio::cancellation_state& cancellation) {
    throwIfCancelled(cancellation);
    // The header is a big-endian 16-bit identifier length followed by a 32-bit data length.
    if (progress.consumed + 6 > progress.byteCount)
        throwInvalidPayload();
    auto header = co_await receiveField(stream, 6);
    std::size_t cursor = 0;
    std::size_t identifierByteCount = readUInt16(header, cursor);
    std::size_t dataByteCount = readUInt32(header, cursor);
    if (identifierByteCount < 1 || identifierByteCount > ClipboardLimits::maximumTypeIdentifierByteCount ||
        dataByteCount < 1 || dataByteCount > ClipboardLimits::maximumRepresentationDataByteCount ||
        progress.consumed + 6 + identifierByteCount > progress.byteCount) {
        throwInvalidPayload();
    }
    auto identifierBytes = co_await receiveField(stream, identifierByteCount);
    std::string identifier(asText(identifierBytes));
    if (!isValidClipboardTypeIdentifier(identifier))
        throwInvalidPayload();
    // Duplicates are compared by canonical decomposition, so two encodings of the same text
    // collide; the stored form is the decomposed one, not the identifier as sent.
    auto decomposed = canonicalDecomposition(identifier);
    if (std::find(seenIdentifiers.begin(), seenIdentifiers.end(), decomposed) != seenIdentifiers.end()) {
        throwInvalidPayload();
    }
    seenIdentifiers.push_back(std::move(decomposed));
    // Checked before any data is received: with dataTotal ten bytes under the payload limit, a
    // dataByteCount of 11 is rejected without reading its data.
    if (progress.consumed + 6 + identifierByteCount + dataByteCount > progress.byteCount ||
        progress.dataTotal + dataByteCount > ClipboardLimits::maximumPayloadDataByteCount) {
        throwInvalidPayload();
    }

    auto data = co_await receiveData(stream, dataByteCount, endsBody, cancellation);
    auto representation = ClipboardRepresentation::make(std::move(identifier), std::move(data));
    if (!representation)
        throwInvalidPayload();
    // Totals change only after make accepted the representation, so a failure leaves progress as
    // it was before this representation.
    progress.consumed += 6 + identifierByteCount + dataByteCount;
    progress.representationTotal += 1;
    progress.dataTotal += dataByteCount;
    co_return std::move(*representation);
}

// One item: its header, its file metadata when it has some, and its representations; the last item's last
// representation ends the body.
asio::awaitable<ClipboardItem> readItem(ByteStreamReader& stream, BodyProgress& progress, bool isLastItem,
                                        const asio::cancellation_state& cancellation) {
    throwIfCancelled(cancellation);
    if (progress.consumed + 2 > progress.byteCount)
        throwInvalidPayload();
    auto itemHeader = co_await receiveField(stream, 2);
    // One byte each: the representation count and a flag that must be 0 or 1.
    std::size_t representationCount = itemHeader[0];
    std::uint8_t hasFileMetadata = itemHeader[1];
    // The payload-wide representation limit is checked against the declared count before any
    // representation is read.
    if (representationCount < ClipboardLimits::minimumRepresentationCountPerItem ||
        representationCount > ClipboardLimits::maximumRepresentationCountPerItem || hasFileMetadata > 1 ||
        progress.representationTotal + representationCount >
            ClipboardLimits::maximumRepresentationCountPerPayload) {
        throwInvalidPayload();
    }
    // Counted here so the bounds checks in readFileMetadata and readRepresentation see the header
    // as consumed.
    progress.consumed += 2;

    std::optional<ClipboardFileMetadata> fileMetadata;
    if (hasFileMetadata == 1) {
        fileMetadata = co_await readFileMetadata(stream, progress);
    }

    std::vector<ClipboardRepresentation> representations;
    representations.reserve(representationCount);
    // Kept per item, so the same type identifier may appear again in another item.
    std::vector<std::string> seenIdentifiers;  // canonical decompositions
    for (std::size_t index = 0; index < representationCount; ++index) {
        // Only the last representation of the last item may end the stream; with two items and
        // three representations in the second, that is the second item's index 2.
        const bool endsBody = isLastItem && index + 1 == representationCount;
        representations.push_back(
            co_await readRepresentation(stream, progress, seenIdentifiers, endsBody, cancellation));
    }

    auto item = ClipboardItem::make(std::move(representations), std::move(fileMetadata));
    if (!item)
        throwInvalidPayload();
    co_return std::move(*item);
}

}  // namespace

asio::awaitable<void> ClipboardPayloadStreamCodec::write(const ClipboardTransferPayload& payload,
                                                         ByteStreamWriter& stream) {
    // Read once and polled between items, representations and slices.
    auto cancellation = co_await asio::this_coro::cancellation_state;
    const auto& items = payload.items();
    auto encodedByteCount = payload.encodedByteCount();
    // The body must have at least one item and stay within the limit that read enforces on its
    // declared length.
    if (items.empty() || encodedByteCount > ClipboardLimits::maximumPayloadBodyByteCount)
        throwInvalidPayload();

    // (Buffers are built from sizes and values, not brace lists, which GCC 12 mishandles in coroutines.)
    Bytes itemCount(1, static_cast<std::uint8_t>(items.size()));
    // Every field goes out with end false; only the final data slice ends the stream, which
    // receiveData and receiveEndOfStream expect.
    co_await stream.send(std::move(itemCount), false);

    for (std::size_t itemIndex = 0; itemIndex < items.size(); ++itemIndex) {
        throwIfCancelled(cancellation);
        const auto& item = items[itemIndex];
        const auto& metadata = item.fileMetadata();
        Bytes itemHeader;
        appendBigEndian(itemHeader, static_cast<std::uint8_t>(item.representations().size()));
        appendBigEndian(itemHeader, static_cast<std::uint8_t>(metadata ? 1 : 0));
        co_await stream.send(std::move(itemHeader), false);
        if (metadata) {
            Bytes lengths;
            appendBigEndian(lengths, static_cast<std::uint16_t>(metadata->suggestedFilename().size()));
            appendBigEndian(lengths, static_cast<std::uint16_t>(metadata->contentTypeIdentifier().size()));
            co_await stream.send(std::move(lengths), false);
            co_await stream.send(toBytes(metadata->suggestedFilename()), false);
            co_await stream.send(toBytes(metadata->contentTypeIdentifier()), false);
        }

        const auto& representations = item.representations();
        for (std::size_t index = 0; index < representations.size(); ++index) {
            throwIfCancelled(cancellation);
            const auto& identifier = representations[index].typeIdentifier();
            const auto& data = representations[index].data();
            // Applies read's bounds before sending, so the lengths fit their 16- and 32-bit fields
            // and no representation has empty data.
            if (identifier.empty() || identifier.size() > ClipboardLimits::maximumTypeIdentifierByteCount ||
                data.empty() || data.size() > ClipboardLimits::maximumRepresentationDataByteCount) {
                throwInvalidPayload();
            }
            Bytes header;
            appendBigEndian(header, static_cast<std::uint16_t>(identifier.size()));
            appendBigEndian(header, static_cast<std::uint32_t>(data.size()));
            co_await stream.send(std::move(header), false);
            co_await stream.send(toBytes(identifier), false);

            // Same rule as the reader's: only the last representation of the last item ends the
            // body.
            bool endsBody = itemIndex + 1 == items.size() && index + 1 == representations.size();
            ByteView remaining(data);
            while (!remaining.empty()) {
                throwIfCancelled(cancellation);
                auto slice =
                    remaining.first(std::min(remaining.size(), ClipboardLimits::maximumSliceByteCount));
                remaining = remaining.subspan(slice.size());
                // Each slice is copied into its own buffer, and the end flag goes only on the last
                // slice of the body's last representation.
                co_await stream.send(Bytes(slice.begin(), slice.end()), endsBody && remaining.empty());
            }
        }
    }
}

asio::awaitable<ClipboardTransferPayload> ClipboardPayloadStreamCodec::read(ByteStreamReader& stream,
                                                                            std::uint64_t byteCount) {
    auto cancellation = co_await asio::this_coro::cancellation_state;
    // The declared length comes from the caller and bounds every field check below.
    if (byteCount < 1 || byteCount > ClipboardLimits::maximumPayloadBodyByteCount)
        throwInvalidPayload();

    // Aggregate initialization sets only byteCount; the other fields start at zero.
    BodyProgress progress{byteCount};
    auto countField = co_await receiveField(stream, 1);
    std::size_t itemCount = countField[0];
    if (itemCount < ClipboardLimits::minimumItemCount || itemCount > ClipboardLimits::maximumItemCount) {
        throwInvalidPayload();
    }
    progress.consumed = 1;

    std::vector<ClipboardItem> items;
    items.reserve(itemCount);
    for (std::size_t itemIndex = 0; itemIndex < itemCount; ++itemIndex) {
        const bool isLastItem = itemIndex + 1 == itemCount;
        items.push_back(co_await readItem(stream, progress, isLastItem, cancellation));
    }

    // The final data slice already ended the stream, so this rejects a declared length larger than
    // the fields actually described.
    if (progress.consumed != byteCount)
        throwInvalidPayload();
    auto payload = ClipboardTransferPayload::make(std::move(items));
    if (!payload)
        throwInvalidPayload();
    co_return std::move(*payload);
}

// Accepts whatever chunk sizes the stream returns up to the request, unlike receiveField, and
// discards the content; only the total and where the stream ends are checked.
asio::awaitable<void> ClipboardPayloadStreamCodec::receiveBytes(std::uint64_t byteCount,
                                                                ByteStreamReader& stream) {
    auto cancellation = co_await asio::this_coro::cancellation_state;
    if (byteCount < 1 || byteCount > ClipboardLimits::maximumPayloadBodyByteCount)
        throwInvalidPayload();
    std::uint64_t remaining = byteCount;
    while (true) {
        throwIfCancelled(cancellation);
        auto requested = static_cast<std::size_t>(
            std::min<std::uint64_t>(remaining, ClipboardLimits::maximumSliceByteCount));
        auto received = co_await stream.receive(requested);
        // An empty chunk while bytes remain, or more bytes than remain, is malformed.
        if (received.content.empty() || received.content.size() > remaining)
            throwInvalidPayload();
        remaining -= received.content.size();
        // An end flag is accepted only when it arrives with the last declared byte.
        if (received.endOfStream) {
            if (remaining != 0)
                throwInvalidPayload();
            co_return;
        }
        if (remaining == 0) {
            // The peer must end the stream with the last byte or right after it.
            co_await receiveEndOfStream(stream);
            co_return;
        }
    }
}

asio::awaitable<void> ClipboardPayloadStreamCodec::sendTransferResult(ClipboardTransferResultCode code,
                                                                      ByteStreamWriter& stream) {
    // The result is a single byte, sent with end of stream, so nothing may follow it.
    Bytes byte(1, streamByte(code));
    co_await stream.send(std::move(byte), true);
}

asio::awaitable<ClipboardTransferResultCode> ClipboardPayloadStreamCodec::receiveTransferResult(
    ByteStreamReader& stream) {
    auto received = co_await stream.receive(1);
    // Whether the received content, including empty content, is a known result code is decided by
    // clipboardTransferResultCodeFromStreamData.
    auto code = clipboardTransferResultCodeFromStreamData(received.content);
    if (!code)
        throwInvalidPayload();
    // If the byte came without the end flag, the end must still follow as an empty frame; any
    // extra byte is rejected.
    if (!received.endOfStream)
        co_await receiveEndOfStream(stream);
    co_return *code;
}

}  // namespace quillbridge
