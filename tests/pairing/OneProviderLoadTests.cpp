// The host's keys are read and, where none is stored, made and written through one provider of the secret
// store: two keyring programs can take the Secret Service's name in turn, and a key written to one that was
// never read there could replace what it keeps (and orphan every paired headset).
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/Json.hpp"
#include "core/Logger.hpp"
#include "pairing/GeneratedTLSIdentity.hpp"
#include "pairing/PairedPeerStore.hpp"
#include "support/FakeDefaultsStore.hpp"
#include "support/FakeSecretStore.hpp"

namespace quillbridge {
namespace {

const Uuid localID = *Uuid::parse("AB12CD34-EF56-AB78-CD90-EF12AB34CD56");

// What a load gave: the key's raw form or the certificate, compared with what the store holds.
using Loaded = std::expected<Bytes, std::optional<SecretStoreError>>;

// One of the host's keys: where it is stored, how it is loaded (or made), and what of a stored item the load
// gives.
struct KeyKind {
    const char* name;
    std::string_view service;
    std::string account;
    std::function<Loaded(SecretStore&)> loadOrCreate;
    std::function<Bytes(const Bytes&)> loadedFromItem;
};

std::vector<KeyKind> keyKinds(FakeDefaultsStore& defaults) {
    return {
        {"signing key", PairedPeerStore::signingKeyService, "mac.signing-key",
         [&defaults](SecretStore& secrets) -> Loaded {
             auto key = PairedPeerStore(defaults, secrets, PairingRole::mac).loadOrCreateSigningKey();
             if (!key)
                 return std::unexpected(key.error());
             return key->rawRepresentation().exposedCopy();
         },
         [](const Bytes& item) { return item; }},
        {"TLS identity", GeneratedTLSIdentity::secretService, GeneratedTLSIdentity::secretAccount(localID),
         [](SecretStore& secrets) -> Loaded {
             auto identity = GeneratedTLSIdentity::loadOrCreate(secrets, localID);
             if (!identity)
                 return std::unexpected(identity.error());
             return identity->certificateDER;
         },
         [](const Bytes& item) {
             auto stored = decodeJson<GeneratedTLSIdentity::StoredIdentity>(asText(item));
             return stored ? stored->certificateDER : Bytes{};
         }},
    };
}

// Every write goes to the provider that the call just before it read from.
void expectEachWriteFollowsAReadThere(const std::vector<std::string>& calls) {
    for (std::size_t index = 0; index < calls.size(); ++index) {
        if (calls[index].starts_with("write")) {
            ASSERT_GT(index, 0u) << "a write without a read";
            EXPECT_EQ(calls[index - 1], "read" + calls[index].substr(5)) << "call " << index;
        }
    }
}

class OneProviderLoadTests : public ::testing::Test {
protected:
    // A stored item of the kind, made by loading into a store of its own.
    Bytes madeItem(const KeyKind& kind) {
        FakeSecretStore elsewhere;
        EXPECT_TRUE(kind.loadOrCreate(elsewhere));
        return elsewhere.item(kind.service, kind.account).value_or(Bytes{});
    }

    FakeDefaultsStore defaults;
    FakeSecretStore secrets;
    ScopedLogCapture logs;
};

TEST_F(OneProviderLoadTests, AProviderChangeBeforeTheWriteStartsOverWithAReadThere) {
    struct Case {
        const char* name;
        // Whether the provider that takes over holds the key already.
        bool newProviderHoldsOne;
        // The provider taking over: after the first read, or during the first write.
        const char* takesOverAfter;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"after the read, one that holds a key", true, "read", {"read 1", "read 2"}},
        {"after the read, one that holds none", false, "read", {"read 1", "read 2", "write 2"}},
        {"during the write, one that holds none", false, "write", {"read 1", "write 1", "read 2", "write 2"}},
    };
    for (const auto& kind : keyKinds(defaults)) {
        for (const auto& row : cases) {
            SCOPED_TRACE(std::string(kind.name) + ", " + row.name);
            secrets.reset();
            const Bytes held = madeItem(kind);
            bool replaced = false;
            secrets.afterCall = [&](std::string_view call) {
                if (replaced || call != row.takesOverAfter)
                    return;
                replaced = true;
                secrets.replaceProvider(false);
                if (row.newProviderHoldsOne)
                    secrets.setItem(kind.service, kind.account, held);
            };

            auto loaded = kind.loadOrCreate(secrets);
            ASSERT_TRUE(loaded);
            EXPECT_EQ(secrets.calls(), row.calls);
            expectEachWriteFollowsAReadThere(secrets.calls());
            // What the host uses is what the provider now in place keeps.
            auto stored = secrets.item(kind.service, kind.account);
            ASSERT_TRUE(stored);
            EXPECT_EQ(*loaded, kind.loadedFromItem(*stored));
            if (row.newProviderHoldsOne)
                EXPECT_EQ(*stored, held) << "the key the new provider held is kept";
        }
    }
}

// A provider that keeps changing: a few rounds, each reading first, then a passing failure that the caller
// tries again later; nothing is written.
TEST_F(OneProviderLoadTests, AProviderThatKeepsChangingGivesAPassingFailureAndWritesNothing) {
    for (const auto& kind : keyKinds(defaults)) {
        SCOPED_TRACE(kind.name);
        secrets.reset();
        secrets.afterCall = [&](std::string_view) { secrets.replaceProvider(false); };
        auto loaded = kind.loadOrCreate(secrets);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error(), SecretStoreError::providerChanged);
        EXPECT_TRUE(secretStoreFailureIsPassing(SecretStoreError::providerChanged));
        EXPECT_EQ(secrets.calls(), (std::vector<std::string>{"read 1", "read 2", "read 3"}));
    }
}

// A rotation replaces the identity it read, on the provider it read it from: one that took over meanwhile is
// read first, and one that holds no identity gets none.
TEST_F(OneProviderLoadTests, ARotationWritesOnlyWhereItReadTheIdentity) {
    struct Case {
        const char* name;
        bool sameItems;
        bool rotated;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"a daemon started again on the same files", true, true, {"read 1", "read 2", "write 2"}},
        {"another keyring program", false, false, {"read 1", "read 2"}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        secrets.reset();
        ASSERT_TRUE(GeneratedTLSIdentity::loadOrCreate(secrets, localID));
        const auto account = GeneratedTLSIdentity::secretAccount(localID);
        const Bytes before = *secrets.item(GeneratedTLSIdentity::secretService, account);
        const auto callsBefore = secrets.calls().size();
        bool replaced = false;
        secrets.afterCall = [&](std::string_view call) {
            if (!replaced && call == "read") {
                replaced = true;
                secrets.replaceProvider(row.sameItems);
            }
        };

        auto rotated = GeneratedTLSIdentity::rotate(secrets, localID);
        auto calls = secrets.calls();
        calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(callsBefore));
        EXPECT_EQ(calls, row.calls);
        EXPECT_EQ(rotated.has_value(), row.rotated);
        auto stored = secrets.item(GeneratedTLSIdentity::secretService, account);
        if (row.rotated) {
            ASSERT_TRUE(stored);
            EXPECT_NE(*stored, before);
            auto decoded = decodeJson<GeneratedTLSIdentity::StoredIdentity>(asText(*stored));
            ASSERT_TRUE(decoded);
            EXPECT_EQ(rotated->certificateDER, decoded->certificateDER);
        } else {
            EXPECT_FALSE(stored) << "nothing written to a provider that had no identity";
        }
    }
}

}  // namespace
}  // namespace quillbridge
