/*
 * Grants and frees the per-kind slots of inbound camera and microphone streams: claim() writes a
 * holder into its kind's slot and gives a copy to the Claim, which clears the slot only while it
 * still matches that copy.
 */
#include "session/InboundMediaStreamSlots.hpp"

namespace quillbridge {

InboundMediaStreamSlots::Claim::Claim(Claim&& other) noexcept
    : slots_(std::exchange(other.slots_, nullptr)), kind_(other.kind_), holder_(other.holder_) {}

InboundMediaStreamSlots::Claim& InboundMediaStreamSlots::Claim::operator=(Claim&& other) noexcept {
    if (this != &other) {
        // The slot this claim held is let go before it takes over the other's.
        release();
        slots_ = std::exchange(other.slots_, nullptr);
        kind_ = other.kind_;
        holder_ = other.holder_;
    }
    return *this;
}

void InboundMediaStreamSlots::Claim::release() {
    if (auto* slots = std::exchange(slots_, nullptr)) {
        auto& slot = slots->slot(kind_);
        // For example, session A's stream 4 was replaced by session B's stream 8, so A's release
        // leaves {B, 8} in place.
        if (slot == holder_) {
            slot.reset();
        }
    }
}

std::optional<InboundMediaStreamSlots::Claim> InboundMediaStreamSlots::claim(InboundStreamKind kind,
                                                                             const QuicStream& stream,
                                                                             const Uuid& sessionID,
                                                                             Refusal* refusal) {
    if (stream.isLocallyInitiated()) {
        *refusal = Refusal::openedByTheHost;
        return std::nullopt;
    }
    auto& slot = this->slot(kind);
    // Only a holder from the same session is refused; a holder from an earlier session is
    // overwritten.
    if (slot && slot->sessionID == sessionID) {
        *refusal = Refusal::alreadyOpen;
        return std::nullopt;
    }
    Holder holder{sessionID, stream.id()};
    slot = holder;
    return Claim(this, kind, std::move(holder));
}

std::string InboundMediaStreamSlots::refusalText(InboundStreamKind kind, Refusal refusal) {
    const std::string name = kind == InboundStreamKind::microphone ? "microphone" : "Persona camera";
    switch (refusal) {
        case Refusal::openedByTheHost:
            return "Refused a " + name + " stream that the host opened";
        case Refusal::alreadyOpen:
            return "Refused a second " + name + " stream while one is open";
    }
    return "Refused a " + name + " stream";
}

}  // namespace quillbridge
