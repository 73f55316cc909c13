/*
 * Persists one role's pairing state. Defaults keys are the role's raw value, a dot and a suffix.
 * The local peer identifier is created on first read, and the signing key is read from or created
 * in the secret store through one provider. Every peer-list operation reloads the stored bytes,
 * decodes them as JSON records, sorts them by folded name and writes the whole list back. A stored
 * value that does not decode is copied under a backup key before any save overwrites it; if that
 * copy fails, nothing is saved.
 */
#include "pairing/PairedPeerStore.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <numeric>

#include <utf8proc.h>

#include "core/Json.hpp"
#include "core/Logger.hpp"

namespace quillbridge {

namespace {

// Built once on first use and shared by every call.
const Logger& peerStoreLogger() {
    static const Logger instance{"PairedPeerStore"};
    return instance;
}

// Copies kept of unreadable peer lists; once all slots are taken, the last one is reused.
constexpr int maximumUnreadableCopies = 20;

// Case-folded text, decomposed, with or without its combining marks.
std::string foldedText(std::string_view text, bool stripMarks) {
    // UTF8PROC_IGNORE drops default-ignorable code points, so such invisible characters do not
    // change where a name sorts.
    int options = UTF8PROC_STABLE | UTF8PROC_DECOMPOSE | UTF8PROC_CASEFOLD | UTF8PROC_IGNORE;
    if (stripMarks)
        options |= UTF8PROC_STRIPMARK;
    utf8proc_uint8_t* mapped = nullptr;
    auto length = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                               static_cast<utf8proc_ssize_t>(text.size()), &mapped,
                               static_cast<utf8proc_option_t>(options));
    // On a mapping error, such as invalid UTF-8, the raw bytes are compared instead, so ordering
    // never fails.
    if (length < 0)
        return std::string(text);
    // utf8proc_map allocates with malloc, so the buffer is released with free after the copy below
    // is made.
    std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owner(mapped, &std::free);
    return std::string(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(length));
}

}  // namespace

PairedPeerStore::PairedPeerStore(DefaultsStore& defaults, SecretStore& secrets, PairingRole role,
                                 std::shared_ptr<LogOncePerState> signingKeyReports)
    : defaults_(defaults),
      secrets_(secrets),
      role_(role),
      signingKeyReports_(signingKeyReports ? std::move(signingKeyReports)
                                           : std::make_shared<LogOncePerState>()) {}

// A role whose raw value is "mac" and the suffix "pairedPeers" give "mac.pairedPeers".
std::string PairedPeerStore::name(std::string_view suffix) const {
    std::string text(rawValue(role_));
    text += '.';
    text += suffix;
    return text;
}

Uuid PairedPeerStore::localPeerID() {
    auto key = localPeerIDKey();
    if (auto stored = defaults_.string(key)) {
        if (auto id = Uuid::parse(*stored))
            return *id;
    }
    Uuid id = Uuid::random();
    // A failed write is only logged and the new identifier is still returned, so the next call
    // finds none and makes a different one.
    if (!defaults_.setString(key, id.string())) {
        peerStoreLogger().error("Unable to store the local peer identifier");
    }
    return id;
}

PairedPeerStore::SigningKeyResult PairedPeerStore::loadOrCreateSigningKey() {
    auto account = signingKeyAccount();
    // Shared with other stores, so one unreadable state is logged once across them.
    LogOncePerState& reports = *signingKeyReports_;
    // Read and written through one provider of the secret store: a new key goes only where the read found
    // none.
    auto loaded = throughOneProvider(secrets_, [&](SecretStore& provider) -> std::optional<SigningKeyResult> {
        auto stored = provider.read(signingKeyService, account);
        if (!stored) {
            // No result rather than an error hands control back to throughOneProvider for another
            // attempt.
            if (stored.error() == SecretStoreError::providerChanged)
                return std::nullopt;
            // A keyring that is locked, missing or not started yet is the user's to open: a notice, not an
            // error.
            if (secretStoreNeedsUser(stored.error()))
                reports.log(
                    peerStoreLogger(), LogLevel::notice,
                    "The signing private key cannot be read yet: ", secretStoreErrorText(stored.error()));
            else
                reports.log(peerStoreLogger(), LogLevel::error,
                            "Unable to read the signing private key from the secret store: ",
                            secretStoreErrorText(stored.error()));
            return SigningKeyResult(std::unexpected(stored.error()));
        }
        if (*stored) {
            auto key = P256SigningKey::fromRawRepresentation(**stored);
            if (!key) {
                reports.log(peerStoreLogger(), LogLevel::error, "The stored signing private key is invalid");
                // An item that is present but invalid is never replaced with a new key; the error
                // carries no store code.
                return SigningKeyResult(std::unexpected(std::nullopt));
            }
            // A good read clears the remembered state, so a later failure is logged again.
            reports.forget();
            return std::move(*key);
        }

        // Reached only when the read succeeded and found no item.
        auto key = P256SigningKey::generate();
        if (auto written = provider.write(signingKeyService, account, key.rawRepresentation()); !written) {
            if (written.error() == SecretStoreError::providerChanged)
                return std::nullopt;
            reports.log(peerStoreLogger(), LogLevel::error,
                        "Failed to persist the signing private key to the Secret Service; existing pairings "
                        "will break on relaunch");
            return SigningKeyResult(std::unexpected(written.error()));
        }
        reports.forget();
        return key;
    });
    // No result means throughOneProvider gave up because the provider kept changing.
    if (!loaded) {
        reports.log(peerStoreLogger(), LogLevel::error,
                    "Unable to read the signing private key from the secret store: ",
                    secretStoreErrorText(SecretStoreError::providerChanged));
        return std::unexpected(SecretStoreError::providerChanged);
    }
    return std::move(*loaded);
}

// Both names are case-folded. For "eve" and "Éve" the bases are equal, so the marked forms decide:
// after the shared "e", 'v' (0x76) is below the first byte of the combining accent (0xCC), so
// "eve" precedes. "Alice" and "alice" are equal both ways, so neither precedes.
bool PairedPeerStore::namePrecedes(std::string_view left, std::string_view right) {
    auto leftBase = foldedText(left, true);
    auto rightBase = foldedText(right, true);
    if (leftBase != rightBase)
        return leftBase < rightBase;
    return foldedText(left, false) < foldedText(right, false);
}

// A missing key gives an empty list with nothing unreadable. A value that is not bytes, or bytes
// that do not decode, is kept whole as unreadable with an empty list.
PairedPeerStore::LoadedPeers PairedPeerStore::loadPeers() const {
    LoadedPeers loaded;
    auto stored = defaults_.value(pairedPeersKey());
    if (!stored)
        return loaded;
    if (auto* data = std::get_if<Bytes>(&*stored)) {
        if (auto peers = decodeJson<std::vector<PairedPeerRecord>>(asText(*data))) {
            loaded.peers = std::move(*peers);
            return loaded;
        }
    }
    loaded.unreadable = std::move(*stored);
    return loaded;
}

std::vector<PairedPeerRecord> PairedPeerStore::sortedByName(std::vector<PairedPeerRecord> peers) {
    // Equal names keep their stored order. (std::stable_sort would do, but libstdc++ 12 builds its
    // temporary buffer with a function that clang 19 reports as deprecated.)
    std::vector<std::size_t> order(peers.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&](std::size_t left, std::size_t right) {
        if (namePrecedes(peers[left].name, peers[right].name)) {
            return true;
        }
        // When neither name precedes the other, the original index decides, which keeps this a
        // strict weak ordering that std::sort accepts.
        return !namePrecedes(peers[right].name, peers[left].name) && left < right;
    });
    std::vector<PairedPeerRecord> sorted;
    sorted.reserve(peers.size());
    for (auto index : order) {
        // Indices are distinct, so each record is moved out exactly once.
        sorted.push_back(std::move(peers[index]));
    }
    return sorted;
}

std::vector<PairedPeerRecord> PairedPeerStore::allPeers() const {
    return sortedByName(loadPeers().peers);
}

std::optional<PairedPeerRecord> PairedPeerStore::peer(const Uuid& id) const {
    // Scans the sorted list, so with duplicate ids the record whose name sorts first is returned.
    for (auto& record : allPeers()) {
        if (record.id == id)
            return record;
    }
    return std::nullopt;
}

void PairedPeerStore::upsert(const PairedPeerRecord& record) {
    auto loaded = loadPeers();
    auto peers = sortedByName(loaded.peers);
    // Searches the sorted copy. A new record is appended after the sorted ones and is only sorted
    // into place on the next load.
    auto found =
        std::find_if(peers.begin(), peers.end(), [&](const auto& item) { return item.id == record.id; });
    if (found != peers.end()) {
        *found = record;
    } else {
        peers.push_back(record);
    }
    // When the stored list is unreadable, peers holds only the new record, and the old value is
    // backed up first.
    saveReplacing(loaded, peers);
}

void PairedPeerStore::removePeer(const Uuid& id) {
    auto loaded = loadPeers();
    std::vector<PairedPeerRecord> kept;
    // The list is rewritten in sorted order, and an unreadable list is replaced by an empty one
    // once it is backed up.
    for (auto& record : sortedByName(loaded.peers)) {
        if (record.id != id)
            kept.push_back(std::move(record));
    }
    saveReplacing(loaded, kept);
}

void PairedPeerStore::saveReplacing(const LoadedPeers& loaded, const std::vector<PairedPeerRecord>& peers) {
    // With a readable list, no backup is attempted.
    if (loaded.unreadable && !backUpUnreadable(*loaded.unreadable)) {
        peerStoreLogger().error(
            "Unable to keep a copy of the unreadable paired-peer list; it was not replaced");
        return;
    }
    save(peers);
}

bool PairedPeerStore::backUpUnreadable(const DefaultsValue& value) {
    std::string base = unreadablePeersKey();
    std::string key = base;
    // Probes base, base.2 … base.20 and stops at the first free key. With base and base.2 taken,
    // the copy goes to base.3.
    for (int copy = 1; copy <= maximumUnreadableCopies; ++copy) {
        key = copy == 1 ? base : base + "." + std::to_string(copy);
        auto existing = defaults_.value(key);
        if (!existing)
            break;
        // Already kept (an earlier save that failed afterwards, say).
        if (*existing == value)
            return true;
    }
    // key holds the last probed slot: the first free one, or base.20 when all twenty hold other
    // values.
    if (!defaults_.setValue(key, value))
        return false;
    peerStoreLogger().error("The stored paired-peer list could not be read; kept a copy under ", key,
                            " before replacing it");
    return true;
}

void PairedPeerStore::save(const std::vector<PairedPeerRecord>& peers) {
    auto json = encodeJson(peers);
    // An encoding failure returns without logging and leaves the stored list unchanged.
    if (!json)
        return;
    if (!defaults_.setData(pairedPeersKey(), toBytes(*json))) {
        peerStoreLogger().error("Unable to store the paired-peer list");
    }
}

}  // namespace quillbridge
