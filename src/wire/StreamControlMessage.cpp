/*
 * Encodes and decodes the control message as a one-key JSON object, {"case":{"_0":payload}}, and
 * compares messages, all by dispatching on the variant's index. The variant's alternatives follow
 * case order, so index i is case i. That one number therefore indexes caseNames, the decoder table
 * and the comparison table alike. Each table is built at compile time from an index sequence that
 * instantiates one function per case.
 */
#include "wire/StreamControlMessage.hpp"

#include <functional>
#include <utility>

namespace quillbridge {
namespace {

using Message = StreamControlMessage;
// Key of the only payload member inside a case object; a payload-less case encodes as an empty
// object instead.
constexpr std::string_view payloadKey = "_0";

// Decodes the object found under a known case key. A payload error is rewrapped first under _0 and
// then under the case name, so its path leads from the case through the payload key.
template <std::size_t Index>
JsonResult<Message> decodeCase(const Json& caseObject) {
    using Payload = std::variant_alternative_t<Index, Message::Payload>;
    std::string_view caseName = Message::caseNames[Index];
    if (!caseObject.is_object()) {
        return jsonFailureAt(caseName, JsonError{JsonErrorKind::typeMismatch,
                                                 {},
                                                 "Expected to decode Dictionary but found " +
                                                     detail::jsonTypeName(caseObject) + " instead."});
    }
    if constexpr (std::is_same_v<Payload, Message::NoPayload>) {
        // Members inside a payload-less case are ignored.
        return Message{Message::Payload(std::in_place_index<Index>)};
    } else {
        auto found = caseObject.find(payloadKey);
        if (found == caseObject.end()) {
            return jsonFailureAt(
                caseName, JsonError{JsonErrorKind::keyNotFound, {}, "No value associated with key _0."});
        }
        // An explicit null is reported as valueNotFound, kept apart from a missing key, which is
        // keyNotFound.
        if (found->is_null()) {
            return jsonFailureAt(caseName, JsonError{JsonErrorKind::valueNotFound, std::string(payloadKey),
                                                     "Expected value but found null instead."});
        }
        auto payload = fromJson<Payload>(*found);
        if (!payload) {
            auto error = jsonFailureAt(payloadKey, payload.error());
            return jsonFailureAt(caseName, error.error());
        }
        return Message{Message::Payload(std::in_place_index<Index>, std::move(*payload))};
    }
}

using CaseDecoder = JsonResult<Message> (*)(const Json&);

// Expands to {&decodeCase<0>, &decodeCase<1>, ...}, one decoder per case, so decode can pick one
// at run time from an index.
template <std::size_t... Indices>
constexpr std::array<CaseDecoder, sizeof...(Indices)> makeDecoders(std::index_sequence<Indices...>) {
    return {&decodeCase<Indices>...};
}

constexpr auto caseDecoders = makeDecoders(std::make_index_sequence<Message::caseCount>());

template <std::size_t Index>
bool payloadsEqual(const Message::Payload& left, const Message::Payload& right) {
    return jsonValueEqual(std::get<Index>(left), std::get<Index>(right));
}

using PayloadComparison = bool (*)(const Message::Payload&, const Message::Payload&);

// Same expansion for equality, so operator== reaches the right alternative's std::get without a
// visit.
template <std::size_t... Indices>
constexpr std::array<PayloadComparison, sizeof...(Indices)> makeComparisons(std::index_sequence<Indices...>) {
    return {&payloadsEqual<Indices>...};
}

constexpr auto payloadComparisons = makeComparisons(std::make_index_sequence<Message::caseCount>());

}  // namespace

StreamControlMessage::StreamControlMessage() = default;
StreamControlMessage::StreamControlMessage(Payload payload) : payload(std::move(payload)) {}
StreamControlMessage::StreamControlMessage(const StreamControlMessage& other) = default;
StreamControlMessage::StreamControlMessage(StreamControlMessage&& other) noexcept = default;
StreamControlMessage& StreamControlMessage::operator=(const StreamControlMessage& other) = default;
StreamControlMessage& StreamControlMessage::operator=(StreamControlMessage&& other) noexcept = default;
StreamControlMessage::~StreamControlMessage() = default;

bool StreamControlMessage::operator==(const StreamControlMessage& other) const {
    // A valueless variant has index npos, which would index past the end of payloadComparisons.
    // Two valueless messages share that index, so the index comparison alone would not reject
    // them; this check must.
    if (payload.index() != other.payload.index() || payload.valueless_by_exception())
        return false;
    return payloadComparisons[payload.index()](payload, other.payload);
}

JsonResult<Json> JsonCoder<StreamControlMessage>::encode(const StreamControlMessage& message) {
    Json inner = Json::object();
    std::optional<JsonError> failure;
    // The visitor cannot return from encode, so a payload failure is stored here and checked after
    // the visit.
    std::visit(
        [&](const auto& payload) {
            using Payload = std::decay_t<decltype(payload)>;
            // NoPayload leaves inner empty, so e.g. heartbeat encodes as {"heartbeat":{}}.
            if constexpr (!std::is_same_v<Payload, Message::NoPayload>) {
                auto encoded = toJson(payload);
                if (!encoded) {
                    failure =
                        jsonFailureAt(message.caseName(), jsonFailureAt(payloadKey, encoded.error()).error())
                            .error();
                    return;
                }
                inner[std::string(payloadKey)] = std::move(*encoded);
            }
        },
        message.payload);
    if (failure)
        return std::unexpected(*failure);
    Json object = Json::object();
    object[std::string(message.caseName())] = std::move(inner);
    return object;
}

JsonResult<StreamControlMessage> JsonCoder<StreamControlMessage>::decode(const Json& json) {
    if (!json.is_object()) {
        return jsonFailure(JsonErrorKind::typeMismatch, "Expected to decode Dictionary but found " +
                                                            detail::jsonTypeName(json) + " instead.");
    }
    std::optional<std::size_t> caseIndex;
    const Json* caseObject = nullptr;
    // Every key is compared with every case name, and keys that name no case are ignored. So
    // {"heartbeat":{},"extra":1} decodes as heartbeat, while two case keys fail.
    for (const auto& [key, value] : json.items()) {
        for (std::size_t index = 0; index < Message::caseCount; ++index) {
            if (Message::caseNames[index] != key)
                continue;
            if (caseIndex)
                return jsonFailure(JsonErrorKind::typeMismatch,
                                   "Invalid number of keys found, expected one.");
            caseIndex = index;
            caseObject = &value;
        }
    }
    // An object with no case key, {} included, fails with the same message as one with two case
    // keys.
    if (!caseIndex)
        return jsonFailure(JsonErrorKind::typeMismatch, "Invalid number of keys found, expected one.");
    // caseObject is set together with caseIndex, so it is non-null here.
    return caseDecoders[*caseIndex](*caseObject);
}

}  // namespace quillbridge
