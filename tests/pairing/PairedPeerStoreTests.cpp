/*
 * Tests of PairedPeerStore, which keeps a role-prefixed local peer identifier and the list of
 * paired peers in a defaults store, and the signing private key in a secret store. Each test gets
 * fresh fakes of both stores, a store for the mac role built on them, and a capture of the log
 * lines the store writes. The helpers write and read the peer list as JSON under the raw
 * "mac.pairedPeers" key, past the store. This lets a test arrange stored states the store never
 * wrote, and check exactly what it saved.
 */
#include "pairing/PairedPeerStore.hpp"

#include <gtest/gtest.h>

#include "core/Json.hpp"
#include "core/Logger.hpp"
#include "support/FakeDefaultsStore.hpp"
#include "support/FakeSecretStore.hpp"

namespace quillbridge {
namespace {

// Every byte of the identifier and all 64 key bytes repeat idByte, so record("", 7).id equals the
// id of any other record made with 7; the tests use that to look up or remove a peer by id alone.
PairedPeerRecord record(const char* name, std::uint8_t idByte) {
    Uuid id;
    id.bytes.fill(idByte);
    return PairedPeerRecord{id, name, Bytes(64, idByte), std::nullopt, std::nullopt};
}

std::vector<std::string> names(const std::vector<PairedPeerRecord>& peers) {
    std::vector<std::string> result;
    for (const auto& peer : peers)
        result.push_back(peer.name);
    return result;
}

class PairedPeerStoreTests : public ::testing::Test {
protected:
    // Writes the list just as it would be stored, without going through the store, so each test
    // can start from any saved state.
    void storeList(const std::vector<PairedPeerRecord>& peers) {
        defaults.setData("mac.pairedPeers", toBytes(*encodeJson(peers)));
    }
    // A missing key reads as an empty list; a present value is expected to decode, since the
    // result is dereferenced.
    std::vector<PairedPeerRecord> storedList() {
        auto data = defaults.data("mac.pairedPeers");
        if (!data)
            return {};
        return *decodeJson<std::vector<PairedPeerRecord>>(asText(*data));
    }

    FakeDefaultsStore defaults;
    FakeSecretStore secrets;
    // Built from the two fakes declared above it; members are initialised in declaration order, so
    // both exist before the store is made.
    PairedPeerStore store{defaults, secrets, PairingRole::mac};
    ScopedLogCapture logs;
};

TEST_F(PairedPeerStoreTests, NamesCarryTheRolePrefix) {
    EXPECT_EQ(store.localPeerIDKey(), "mac.localPeerID");
    EXPECT_EQ(store.pairedPeersKey(), "mac.pairedPeers");
    EXPECT_EQ(store.signingKeyAccount(), "mac.signing-key");
    PairedPeerStore headset(defaults, secrets, PairingRole::visionPro);
    EXPECT_EQ(headset.pairedPeersKey(), "visionPro.pairedPeers");
}

// The first call makes and saves an identifier, and later calls and new stores give the same one
// back; the stored text is also read in lower case, and text that does not parse is replaced by a
// new identifier, which is saved.
TEST_F(PairedPeerStoreTests, LocalPeerIdentifierIsCreatedOnceAndMalformedOnesAreReplaced) {
    Uuid first = store.localPeerID();
    EXPECT_EQ(defaults.string("mac.localPeerID"), first.string());
    EXPECT_EQ(store.localPeerID(), first);
    EXPECT_EQ(PairedPeerStore(defaults, secrets, PairingRole::mac).localPeerID(), first);

    // Read in either case.
    std::string lower = first.string();
    for (auto& character : lower)
        character = static_cast<char>(std::tolower(character));
    defaults.setString("mac.localPeerID", lower);
    EXPECT_EQ(store.localPeerID(), first);

    defaults.setString("mac.localPeerID", "not-a-uuid");
    Uuid replacement = store.localPeerID();
    EXPECT_NE(replacement, first);
    EXPECT_EQ(defaults.string("mac.localPeerID"), replacement.string());
}

// The second store loads the saved key rather than making one, so the secret store sees one write
// in all.
TEST_F(PairedPeerStoreTests, SigningKeyIsCreatedWhenMissingAndReusedAfterwards) {
    auto created = store.loadOrCreateSigningKey();
    ASSERT_TRUE(created);
    auto item = secrets.item("Quillbridge.signing-private-key", "mac.signing-key");
    ASSERT_TRUE(item);
    EXPECT_EQ(*item, created->rawRepresentation());

    auto again = PairedPeerStore(defaults, secrets, PairingRole::mac).loadOrCreateSigningKey();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->rawRepresentation(), created->rawRepresentation());
    EXPECT_EQ(secrets.writeCount(), 1);
}

// The store rejects this item: each load logs it as invalid, writes nothing and leaves the item in
// place, so the same result comes back on every try.
TEST_F(PairedPeerStoreTests, AnUnusableSigningKeyItemGivesNoKeyAndNoNewKey) {
    secrets.setItem("Quillbridge.signing-private-key", "mac.signing-key", Bytes(32, 0));
    EXPECT_FALSE(store.loadOrCreateSigningKey());
    EXPECT_FALSE(store.loadOrCreateSigningKey());
    EXPECT_EQ(secrets.writeCount(), 0);
    EXPECT_EQ(secrets.item("Quillbridge.signing-private-key", "mac.signing-key"), Bytes(32, 0));
    EXPECT_EQ(logs.messages("PairedPeerStore"),
              (std::vector<std::string>{"The stored signing private key is invalid",
                                        "The stored signing private key is invalid"}));

    // An error of nullopt means an item was read but could not be used, as opposed to a
    // SecretStoreError from the store itself.
    EXPECT_EQ(store.loadOrCreateSigningKey().error(), std::nullopt);

    // The caller learns why the store did not give the key; the log says it in words, a keyring the user has
    // to open as a notice, a failure as an error.
    struct Case {
        SecretStoreError failure;
        LogLevel level;
        const char* message;
    };
    // The three failures the user can clear (a locked keyring, no default keyring, no Secret
    // Service) log a notice that the key cannot be read yet; unavailable and ioFailure log an
    // error.
    const Case cases[] = {
        {SecretStoreError::interactionRequired, LogLevel::notice,
         "The signing private key cannot be read yet: the keyring is locked"},
        {SecretStoreError::noDefaultCollection, LogLevel::notice,
         "The signing private key cannot be read yet: there is no default keyring"},
        {SecretStoreError::noService, LogLevel::notice,
         "The signing private key cannot be read yet: no Secret Service answers"},
        {SecretStoreError::unavailable, LogLevel::error,
         "Unable to read the signing private key from the secret store: the secret store did not answer or "
         "refused the call"},
        {SecretStoreError::ioFailure, LogLevel::error,
         "Unable to read the signing private key from the secret store: reading or writing the stored "
         "secrets "
         "failed"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.message);
        logs.clear();
        // The fake fails every read with this error; each row then checks that nothing is written
        // and exactly one record is logged.
        secrets.readFailure = row.failure;
        auto refused = store.loadOrCreateSigningKey();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), row.failure);
        EXPECT_EQ(secrets.writeCount(), 0);
        const auto records = logs.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, row.level);
        EXPECT_EQ(records[0].message, row.message);
    }
}

// A key that was made but could not be written is not handed back: the caller gets the write's
// error, no item exists, and the log warns that pairings break on relaunch.
TEST_F(PairedPeerStoreTests, ANewKeyThatCannotBeStoredIsDropped) {
    secrets.writeFailure = SecretStoreError::unavailable;
    auto dropped = store.loadOrCreateSigningKey();
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error(), SecretStoreError::unavailable);
    EXPECT_EQ(secrets.itemCount(), 0u);
    EXPECT_EQ(
        logs.messages("PairedPeerStore"),
        std::vector<std::string>{"Failed to persist the signing private key to the Secret Service; existing "
                                 "pairings will break on relaunch"});
}

// The comparison ignores case and is stable: "Bravo", "bravo" and "BRAVO" stay in stored order 2,
// 3, 6, and in the second list "bravo" comes before "Bravo" only because it is stored first.
TEST_F(PairedPeerStoreTests, PeersSortByNameIgnoringCaseAndKeepStoredOrderForEqualNames) {
    storeList({record("zed", 1), record("Bravo", 2), record("bravo", 3), record("alpha", 4),
               record("Émile", 5), record("BRAVO", 6)});
    EXPECT_EQ(names(store.allPeers()),
              (std::vector<std::string>{"alpha", "Bravo", "bravo", "BRAVO", "Émile", "zed"}));
    storeList({record("bravo", 3), record("Bravo", 2), record("Charlie", 7)});
    EXPECT_EQ(names(store.allPeers()), (std::vector<std::string>{"bravo", "Bravo", "Charlie"}));
    EXPECT_EQ(store.peer(record("", 7).id)->name, "Charlie");
    EXPECT_FALSE(store.peer(record("", 9).id));
}

// Worked through: the stored "delta", "alpha" load sorted as "alpha", "delta"; replacing id 2
// ("alpha") in place with "zulu" saves "zulu", "delta". The next load sorts that to "delta",
// "zulu", and "bravo" is appended after them.
TEST_F(PairedPeerStoreTests, UpsertReplacesInPlaceOrAppendsAndRemoveAlwaysSaves) {
    storeList({record("delta", 1), record("alpha", 2)});

    auto renamed = record("zulu", 2);
    renamed.lastSeenAt = Date{5};
    store.upsert(renamed);
    // Saved in sorted order with the replacement where the old record stood.
    EXPECT_EQ(names(storedList()), (std::vector<std::string>{"zulu", "delta"}));
    EXPECT_EQ(store.peer(renamed.id)->lastSeenAt, Date{5});

    // A new record goes at the end of the list as loaded (sorted); it is sorted again when next loaded.
    store.upsert(record("bravo", 3));
    EXPECT_EQ(names(storedList()), (std::vector<std::string>{"delta", "zulu", "bravo"}));
    EXPECT_EQ(names(store.allPeers()), (std::vector<std::string>{"bravo", "delta", "zulu"}));

    int writes = defaults.writeCount();
    // Removing an id that no peer has still rewrites the list, and that write stores it in sorted
    // order.
    store.removePeer(record("", 9).id);
    EXPECT_EQ(defaults.writeCount(), writes + 1);
    EXPECT_EQ(names(storedList()), (std::vector<std::string>{"bravo", "delta", "zulu"}));
    store.removePeer(record("", 1).id);
    EXPECT_EQ(names(store.allPeers()), (std::vector<std::string>{"bravo", "zulu"}));
}

TEST_F(PairedPeerStoreTests, AnUnreadablePeerListReadsAsEmptyAndIsKeptBeforeItIsReplaced) {
    // A JSON object instead of a list, a list whose entry has a bad id, bytes that do not read as
    // JSON, and a string value where data belongs.
    const DefaultsValue unreadable[] = {
        toBytes("{\"not\":\"a list\"}"),
        toBytes("[{\"id\":\"nope\"}]"),
        toBytes("\xff\xfe"),
        std::string("a string where data belongs"),
    };
    // Each value gets its own defaults store, so no copy left by an earlier round can be present.
    for (const auto& value : unreadable) {
        FakeDefaultsStore defaults;
        PairedPeerStore store(defaults, secrets, PairingRole::mac);
        defaults.setValue("mac.pairedPeers", value);
        // Reading alone neither copies nor changes the stored value.
        EXPECT_TRUE(store.allPeers().empty());
        EXPECT_FALSE(defaults.value("mac.pairedPeers.unreadable"));
        EXPECT_EQ(defaults.value("mac.pairedPeers"), value);

        // The first save moves the old value aside under ".unreadable" before it writes the new
        // list.
        store.upsert(record("alpha", 1));
        EXPECT_EQ(defaults.value("mac.pairedPeers.unreadable"), value);
        EXPECT_EQ(names(store.allPeers()), std::vector<std::string>{"alpha"});

        // The list reads again: later saves make no further copies.
        store.removePeer(record("", 1).id);
        EXPECT_FALSE(defaults.value("mac.pairedPeers.unreadable.2"));
    }
}

// An existing ".unreadable" copy is kept, and the next one goes to ".unreadable.2"; the single log
// line is about that one copy.
TEST_F(PairedPeerStoreTests, AnEarlierCopyOfAnUnreadableListIsNeverOverwritten) {
    defaults.setData("mac.pairedPeers.unreadable", toBytes("first"));
    defaults.setData("mac.pairedPeers", toBytes("second"));
    store.upsert(record("alpha", 1));
    EXPECT_EQ(defaults.data("mac.pairedPeers.unreadable"), toBytes("first"));
    EXPECT_EQ(defaults.data("mac.pairedPeers.unreadable.2"), toBytes("second"));
    EXPECT_EQ(logs.messages("PairedPeerStore").size(), 1u);
}

// With writes failing, no copy can be made, and the unreadable list is left as it was rather than
// being overwritten.
TEST_F(PairedPeerStoreTests, AnUnreadableListIsNotReplacedWhenItCannotBeKept) {
    defaults.setData("mac.pairedPeers", toBytes("garbage"));
    defaults.failWrites = true;
    store.upsert(record("alpha", 1));
    defaults.failWrites = false;
    EXPECT_EQ(defaults.data("mac.pairedPeers"), toBytes("garbage"));
    EXPECT_FALSE(defaults.value("mac.pairedPeers.unreadable"));
}

}  // namespace
}  // namespace quillbridge
