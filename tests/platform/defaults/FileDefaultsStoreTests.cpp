/*
 * Tests a store of named defaults kept in one JSON file. String, data, integer and boolean values
 * must survive a second store opened on the same path, and a read of another kind than the one
 * stored returns nothing. After writes the file has mode 0600 and is the only entry in its
 * directory. Each test gets a fresh directory from mkdtemp, removed in TearDown, and a file path
 * three levels below it, so the store starts with none of its directories present. Other tests
 * cover entries the store cannot read, whole files it cannot parse or open, failed writes,
 * non-UTF-8 text, concurrent writers and the XDG_CONFIG_HOME rule for the default path.
 */
#include "platform/linux/defaults/FileDefaultsStore.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/Logger.hpp"
#include "support/ScopedEnvironment.hpp"

namespace quillbridge {
namespace {

namespace fs = std::filesystem;

// Opened in binary mode so the bytes come back unchanged; a file that cannot be opened reads as an
// empty string.
std::string readText(const fs::path& path) {
    std::ifstream stream(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(stream), {});
}

// Creates or truncates the file and writes the text as raw bytes.
void writeText(const fs::path& path, const std::string& text) {
    std::ofstream stream(path, std::ios::binary);
    stream << text;
}

class FileDefaultsStoreTests : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in `pattern`'s own buffer, so after the call the string
        // holds the name of the directory it created.
        std::string pattern = (fs::temp_directory_path() / "quillbridge-defaults-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        // The `config/quillbridge` directories do not exist yet; the store has to create them on
        // its first write.
        file = root / "config" / "quillbridge" / "defaults.json";
    }
    void TearDown() override { fs::remove_all(root); }

    std::vector<std::string> entries(const fs::path& directory) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(directory))
            names.push_back(entry.path().filename().string());
        // Sorted so comparisons do not depend on directory order; a prefix sorts first, so
        // "defaults.json" always precedes "defaults.json.unreadable-…".
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path root;
    fs::path file;
    // Collects log messages so tests can check that a failure was reported under "Defaults".
    ScopedLogCapture logs;
};

TEST_F(FileDefaultsStoreTests, ValuesKeepTheirKindAcrossARestart) {
    {
        FileDefaultsStore store(file);
        // A key that was never written reads as nothing.
        EXPECT_FALSE(store.value("mac.localPeerID"));
        EXPECT_TRUE(store.setString("mac.localPeerID", "AB12CD34-EF56-AB78-CD90-EF12AB34CD56"));
        // Includes the bytes 0x00 and 0xFF, which plain text cannot carry, so data must round-trip
        // through its own encoding.
        EXPECT_TRUE(store.setData("mac.pairedPeers", Bytes{0x00, 0x5B, 0xFF}));
        // Empty data must come back as an empty value, not as a missing one.
        EXPECT_TRUE(store.setData("empty", Bytes{}));
        // This is -(2^53) - 1, one beyond the range of integers a double holds exactly; if the
        // value passed through a double it would come back changed.
        EXPECT_TRUE(store.setInteger("count", -9'007'199'254'740'993));
        EXPECT_TRUE(store.setBoolean("enablePeerToPeerConnections", true));
        EXPECT_TRUE(store.setString("gone", "soon"));
        EXPECT_TRUE(store.removeValue("gone"));
        // Removing a key that was never there still reports success.
        EXPECT_TRUE(store.removeValue("never there"));
    }
    // A second store on the same file stands for a restart: every value below comes from disk.
    FileDefaultsStore store(file);
    EXPECT_EQ(store.string("mac.localPeerID"), "AB12CD34-EF56-AB78-CD90-EF12AB34CD56");
    EXPECT_EQ(store.data("mac.pairedPeers"), (Bytes{0x00, 0x5B, 0xFF}));
    EXPECT_EQ(store.data("empty"), Bytes{});
    EXPECT_EQ(store.integer("count"), -9'007'199'254'740'993);
    EXPECT_EQ(store.boolean("enablePeerToPeerConnections"), true);
    EXPECT_FALSE(store.value("gone"));

    // Another kind than the one stored reads as nothing.
    EXPECT_FALSE(store.string("mac.pairedPeers"));
    EXPECT_FALSE(store.data("mac.localPeerID"));
    EXPECT_FALSE(store.integer("enablePeerToPeerConnections"));
    EXPECT_FALSE(store.boolean("count"));

    // No temporary or backup file is left beside the store after writing.
    EXPECT_EQ(entries(file.parent_path()), std::vector<std::string>{"defaults.json"});
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    // Only the owner's read and write bits may be set.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST_F(FileDefaultsStoreTests, EntriesItCannotReadAreKeptAsTheyAre) {
    fs::create_directories(file.parent_path());
    // Holds a fraction, an array, an object whose data does not decode, and 2^64 - 1, which is
    // larger than any signed 64-bit integer.
    writeText(file, R"({"fraction":1.5,"list":[1,2],"badData":{"data":"%%%"},"huge":18446744073709551615})");
    FileDefaultsStore store(file);
    // Each of these entries reads as nothing.
    EXPECT_FALSE(store.value("fraction"));
    EXPECT_FALSE(store.value("list"));
    EXPECT_FALSE(store.value("badData"));
    EXPECT_FALSE(store.value("huge"));
    // A write rewrites the file, and the entries the store could not read must survive the rewrite
    // unchanged.
    ASSERT_TRUE(store.setBoolean("flag", false));
    auto text = readText(file);
    EXPECT_NE(text.find(R"("fraction":1.5)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("list":[1,2])"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("flag":false)"), std::string::npos) << text;
}

TEST_F(FileDefaultsStoreTests, AnUnreadableFileIsSetAsideNotOverwritten) {
    // The four cases are malformed JSON, an array, a bare string, and an object whose text holds a
    // byte that cannot occur in UTF-8.
    const std::string contents[] = {"{not json", "[1,2,3]", "\"text\"", std::string("{\"a\":\"\xff\"}")};
    for (const auto& content : contents) {
        // Each case starts from an empty directory, so the count of entries below covers only this
        // case.
        fs::remove_all(file.parent_path());
        fs::create_directories(file.parent_path());
        writeText(file, content);
        FileDefaultsStore store(file);
        EXPECT_FALSE(store.value("a"));
        ASSERT_TRUE(store.setString("a", "b"));

        auto names = entries(file.parent_path());
        // Two entries remain: the new file and the copy of the old contents kept beside it.
        ASSERT_EQ(names.size(), 2u) << content;
        EXPECT_EQ(names[0], "defaults.json");
        EXPECT_EQ(names[1].rfind("defaults.json.unreadable-", 0), 0u) << names[1];
        // The copy keeps the unreadable bytes exactly as they were.
        EXPECT_EQ(readText(file.parent_path() / names[1]), content);
        // A fresh store reads back the value written after the set-aside.
        EXPECT_EQ(FileDefaultsStore(file).string("a"), "b");
    }
    EXPECT_FALSE(logs.messages("Defaults").empty());
}

TEST_F(FileDefaultsStoreTests, AFileThatCannotBeOpenedIsSetAsideNotOverwritten) {
    struct Case {
        const char* name;
        std::function<bool()> make;  // false: not possible for this user
    };
    const Case cases[] = {
        {"a socket",
         [&] {
             // Binding a Unix socket to the store's path leaves a socket file where the regular
             // file belongs; the socket file stays after the handle is closed.
             int handle = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             std::strncpy(address.sun_path, file.c_str(), sizeof address.sun_path - 1);
             bool bound = ::bind(handle, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
             ::close(handle);
             // If the bind fails, the case is skipped rather than failed.
             return bound;
         }},
        // Root reads it regardless of its mode.
        {"a file its owner may not read",
         [&] {
             // The content is valid, so only the missing permissions keep it from being read.
             writeText(file, R"({"mac.localPeerID":"AB12CD34-EF56-AB78-CD90-EF12AB34CD56"})");
             ::chmod(file.c_str(), 0);
             return ::geteuid() != 0;
         }},
    };
    for (const auto& item : cases) {
        fs::remove_all(file.parent_path());
        fs::create_directories(file.parent_path());
        // Cases this user cannot set up are skipped.
        if (!item.make())
            continue;
        FileDefaultsStore store(file);
        // The value inside the file that could not be opened must not be read.
        EXPECT_FALSE(store.value("mac.localPeerID")) << item.name;
        ASSERT_TRUE(store.setString("a", "b")) << item.name;

        auto names = entries(file.parent_path());
        ASSERT_EQ(names.size(), 2u) << item.name;
        EXPECT_EQ(names[0], "defaults.json");
        EXPECT_EQ(names[1].rfind("defaults.json.unreadable-", 0), 0u) << names[1];
        EXPECT_EQ(FileDefaultsStore(file).string("a"), "b") << item.name;
    }
}

TEST_F(FileDefaultsStoreTests, AFailedWriteReportsFalseAndChangesNothing) {
    fs::create_directories(root / "config");
    // A regular file stands where the `quillbridge` directory belongs, so the store cannot create
    // the directory it writes into.
    writeText(root / "config" / "quillbridge", "a file where the folder belongs");
    FileDefaultsStore store(file);
    EXPECT_FALSE(store.setString("key", "value"));
    // A failed write leaves the value unset in memory as well as on disk.
    EXPECT_FALSE(store.value("key"));
    EXPECT_FALSE(logs.messages("Defaults").empty());
}

TEST_F(FileDefaultsStoreTests, RefusesTextThatIsNotUTF8) {
    FileDefaultsStore store(file);
    // A 0xC3 lead byte followed by a byte that cannot continue it is not valid UTF-8, so the write
    // is refused.
    EXPECT_FALSE(store.setString("key", "\xc3("));
    EXPECT_FALSE(store.value("key"));
}

// Four threads write 25 keys each, 100 in all, and each also reads between writes, to check that
// concurrent writes are neither lost nor left half-written.
TEST_F(FileDefaultsStoreTests, WritesFromSeveralThreadsAreAllKept) {
    {
        FileDefaultsStore store(file);
        std::vector<std::thread> threads;
        for (int thread = 0; thread < 4; ++thread) {
            threads.emplace_back([&store, thread] {
                for (int index = 0; index < 25; ++index) {
                    store.setInteger("key." + std::to_string(thread) + "." + std::to_string(index), index);
                    store.value("key.0.0");
                }
            });
        }
        for (auto& thread : threads)
            thread.join();
    }
    FileDefaultsStore store(file);
    for (int thread = 0; thread < 4; ++thread) {
        for (int index = 0; index < 25; ++index) {
            EXPECT_EQ(store.integer("key." + std::to_string(thread) + "." + std::to_string(index)), index);
        }
    }
    // Concurrent writes leave no temporary file behind.
    EXPECT_EQ(entries(file.parent_path()), std::vector<std::string>{"defaults.json"});
}

TEST_F(FileDefaultsStoreTests, TheDefaultLocationFollowsXDGConfigHome) {
    {
        ScopedEnvironment absolute("XDG_CONFIG_HOME", "/somewhere/config");
        // An absolute XDG_CONFIG_HOME is used as the base, with `quillbridge/defaults.json`
        // appended.
        EXPECT_EQ(FileDefaultsStore::defaultLocation(),
                  fs::path("/somewhere/config/quillbridge/defaults.json"));
    }
    // A relative value is not a base directory; the home directory's .config is used instead.
    ScopedEnvironment relative("XDG_CONFIG_HOME", "relative/config");
    EXPECT_EQ(FileDefaultsStore::defaultLocation().filename(), "defaults.json");
    // Two levels above the file is `.config`, so the path ends in
    // `.config/quillbridge/defaults.json`.
    EXPECT_EQ(FileDefaultsStore::defaultLocation().parent_path().parent_path().filename(), ".config");
}

}  // namespace
}  // namespace quillbridge
