/*
 * Tests the remote clipboard controller against a live X11 desktop: a helper program offers
 * clipboard content or shows a text field, xclip reads what we offer, and the controller's
 * coroutines run on an asio context on a worker thread while the test thread pumps Qt events.
 * Every wait is bounded by `patience` and keeps Qt's event loop turning, because this process may
 * own the clipboard and must answer other clients' selection requests while it waits. main creates
 * the QApplication only when QUILLBRIDGE_TEST_X11 and DISPLAY are both set; otherwise SetUp finds
 * no qApp and reports a missing service.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QImage>
#include <QMimeData>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "core/MainActorExecutor.hpp"
#include "core/ManualClock.hpp"
#include "input/ClipboardMimeMapping.hpp"
#include "input/ClipboardURL.hpp"
#include "input/KeyboardInputSourceSwitcher.hpp"
#include "input/KeyboardLockController.hpp"
#include "input/RemoteClipboardController.hpp"
#include "input/RemoteKeyboardController.hpp"
#include "platform/linux/qt/QtDesktopClipboard.hpp"
#include "platform/linux/qt/QtFileContentTypeDetector.hpp"
#include "platform/linux/qt/QtMainThreadQueue.hpp"
#include "platform/linux/x11/XTestInputPoster.hpp"
#include "platform/linux/x11/XkbKeyboardLayouts.hpp"
#include "platform/linux/x11/XkbKeyboardLockPort.hpp"
#include "support/FakeDefaultsStore.hpp"
#include "support/MissingService.hpp"
#include "support/PipedChildProcess.hpp"

namespace quillbridge {
namespace {

using namespace std::chrono_literals;

// Generous bound for anything that waits on another process or the X server.
constexpr auto patience = 20s;

// Runs Qt's event loop on this (the GUI) thread until the condition holds or the bound passes.
template <class Condition>
bool processEventsUntil(Condition condition) {
    // The condition is checked before the deadline, so it is always evaluated at least once and a
    // condition already true returns at once.
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        // Each call spends at most 10 ms on events, so the condition is rechecked at least that
        // often.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::yield();
    }
    return true;
}

// The test helper program as a child process: lines from its standard output, and it quits when its
// standard input closes.
class HelperProcess {
public:
    // SetUp has already made sure QUILLBRIDGE_CLIPBOARD_HELPER is set before any test builds a
    // helper.
    explicit HelperProcess(std::vector<std::string> arguments) {
        const auto child = startPipedChild(std::getenv("QUILLBRIDGE_CLIPBOARD_HELPER"), std::move(arguments));
        pid_ = child.pid;
        toChild_ = child.toChild;
        fromChild_ = child.fromChild;
    }

    // Closing the helper's input first is what makes it quit; its output is closed only after it
    // has been reaped, so its last writes cannot fail on a closed pipe while we wait.
    ~HelperProcess() {
        if (toChild_ >= 0)
            ::close(toChild_);
        if (pid_ > 0) {
            // It quits when its input closes; if it does not within the bound, it is killed.
            auto deadline = std::chrono::steady_clock::now() + patience;
            // waitpid returns 0 while the child still runs; events keep being served because the
            // helper may still be asking for our clipboard as it quits.
            while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    ::kill(pid_, SIGKILL);
                    ::waitpid(pid_, nullptr, 0);
                    break;
                }
                QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            }
        }
        if (fromChild_ >= 0)
            ::close(fromChild_);
    }

    // Waits (serving our own X11 requests meanwhile) for a line that starts with the prefix.
    std::optional<std::string> waitForLine(std::string_view prefix) {
        // Reads only what is already available (poll with timeout 0), so the Qt loop is never
        // blocked; a partial line stays in pending_ until its newline arrives, across calls.
        std::optional<std::string> found;
        processEventsUntil([&] {
            pollfd descriptor{fromChild_, POLLIN, 0};
            while (::poll(&descriptor, 1, 0) > 0) {
                char buffer[256];
                auto count = ::read(fromChild_, buffer, sizeof buffer);
                // End of file or a read error ends the wait with `found` still empty, so the
                // caller gets nullopt.
                if (count <= 0)
                    return true;  // the helper is gone
                pending_.append(buffer, static_cast<std::size_t>(count));
            }
            // Lines before the match that lack the prefix are dropped; lines after it stay in
            // pending_ for the next call.
            for (auto end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n')) {
                auto line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                if (line.starts_with(prefix)) {
                    found = line;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

private:
    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    std::string pending_;
};

// Runs a shell command on a worker and returns its standard output, serving our X11 requests meanwhile
// (the command may be a client reading the clipboard that we own).
std::optional<std::string> outputOf(const std::string& command) {
    // The blocking popen and fread run on their own thread so this thread can keep serving X11
    // requests; `timeout 15` ends the command before the 20 s patience runs out.
    auto result = std::async(std::launch::async, [command] {
        std::string output;
        FILE* pipe = ::popen(("timeout 15 " + command).c_str(), "r");
        if (!pipe)
            return output;
        char buffer[4096];
        std::size_t count;
        while ((count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            output.append(buffer, count);
        ::pclose(pipe);
        return output;
    });
    // On a timeout the future returned by std::async still blocks in its destructor until the
    // command ends, which the 15 s timeout bounds.
    if (!processEventsUntil([&] { return result.wait_for(0s) == std::future_status::ready; }))
        return std::nullopt;
    return result.get();
}

std::string readClipboardTarget(const std::string& target) {
    // The sentinel text never equals an expected value, so a timed-out read fails the comparison
    // instead of the test hanging.
    return outputOf("xclip -selection clipboard -o -t " + target).value_or("<timed out>");
}

// Encodes a 3x2 red image as PNG with Qt; tests compare these exact bytes with what comes back
// through the clipboard.
Bytes pngImage() {
    QImage image(3, 2, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return Bytes(bytes.begin(), bytes.end());
}

void writeFile(const std::filesystem::path& path, ByteView contents) {
    std::ofstream stream(path, std::ios::binary);
    stream.write(reinterpret_cast<const char*>(contents.data()),
                 static_cast<std::streamsize>(contents.size()));
}

class QtClipboardTest : public ::testing::Test {
protected:
    // qApp is null when main did not create a QApplication, which happens when
    // QUILLBRIDGE_TEST_X11 or DISPLAY is unset.
    void SetUp() override {
        if (!qApp)
            QUILLBRIDGE_MISSING_SERVICE()
                << "needs an X server: run under tests/support/run-desktop-services.sh --x11";
        if (!std::getenv("QUILLBRIDGE_CLIPBOARD_HELPER"))
            QUILLBRIDGE_MISSING_SERVICE() << "QUILLBRIDGE_CLIPBOARD_HELPER names no helper program";
        char pattern[] = "/tmp/quillbridge-qt-clipboard.XXXXXX";
        directory_ = ::mkdtemp(pattern);
        // context_.run() keeps going between awaits because workGuard_ holds work on the context
        // until TearDown resets it.
        worker_ = std::thread([this] { context_.run(); });
    }

    void TearDown() override {
        // A SetUp that skipped returned before starting the worker, so there is nothing to stop or
        // remove.
        if (!worker_.joinable())
            return;
        // Releasing the guard lets run() return once pending work is done; the join must happen
        // before the members are destroyed.
        workGuard_.reset();
        worker_.join();
        std::error_code error;
        std::filesystem::remove_all(directory_, error);
    }

    // Runs the awaitable on the controller's context while this thread serves the main actor.
    template <class T>
    std::optional<T> await(asio::awaitable<T> awaitable) {
        // use_future makes the coroutine's result, or its exception rethrown by get(), available
        // on a std::future.
        auto future = asio::co_spawn(context_, std::move(awaitable), asio::use_future);
        // Pumping Qt events rather than blocking on the future lets work queued through
        // QtMainThreadQueue run on this thread.
        if (!processEventsUntil([&] { return future.wait_for(0s) == std::future_status::ready; }))
            return std::nullopt;
        return future.get();
    }

    std::filesystem::path directory_;
    asio::io_context context_;
    // Members are built in declaration order, so context_ exists before the guard and controller_
    // take its executor, and controller_ is destroyed before context_.
    asio::executor_work_guard<asio::io_context::executor_type> workGuard_{context_.get_executor()};
    std::thread worker_;
    QtDesktopClipboard clipboard_;
    QtFileContentTypeDetector detector_;
    RemoteClipboardController controller_{context_.get_executor(),
                                          MainActorExecutor(std::make_shared<QtMainThreadQueue>(), context_),
                                          context_.get_executor(), clipboard_, &detector_};
};

// The helper offers text, HTML, a PNG and two files; the controller should return one item per
// file, with the first carrying the other formats.
TEST_F(QtClipboardTest, CaptureSeesTextHtmlImageAndFilesThatAnotherClientOffers) {
    auto png = pngImage();
    writeFile(directory_ / "image.png", png);
    writeFile(directory_ / "notes.txt", asBytes("first file"));
    writeFile(directory_ / "data one.csv", asBytes("a,b\n1,2\n"));
    HelperProcess helper({"offer", "--text", "hello from X11", "--html", "<b>hello</b>", "--png",
                          (directory_ / "image.png").string(), "--file", (directory_ / "notes.txt").string(),
                          "--file", (directory_ / "data one.csv").string()});
    ASSERT_TRUE(helper.waitForLine("ready"));
    // Our process learns of the new owner through its event queue.
    ASSERT_TRUE(processEventsUntil([] {
        const auto* data = QGuiApplication::clipboard()->mimeData();
        return data && data->hasFormat("image/png") && data->hasFormat("text/uri-list");
    }));

    auto result = await(controller_.captureClipboard());
    ASSERT_TRUE(result);
    ASSERT_EQ(result->kind, RemoteClipboardCaptureResult::Kind::captured);
    const auto& items = result->payload->items();
    // Two items, one for each --file argument; the PNG passed with --png is a format, not a file
    // item.
    ASSERT_EQ(items.size(), 2u);

    // The first file item carries its file first, then the clipboard's other formats.
    EXPECT_EQ(items[0].fileMetadata(), ClipboardFileMetadata::make("notes.txt", "public.plain-text"));
    ASSERT_GE(items[0].representations().size(), 4u);
    EXPECT_EQ(items[0].representations()[0].typeIdentifier(), "public.plain-text");
    EXPECT_EQ(asText(items[0].representations()[0].data()), "first file");
    const auto* text = items[0].representation("public.utf8-plain-text");
    ASSERT_TRUE(text);
    EXPECT_EQ(asText(text->data()), "hello from X11");
    const auto* html = items[0].representation("public.html");
    ASSERT_TRUE(html);
    EXPECT_NE(asText(html->data()).find("<b>hello</b>"), std::string_view::npos);
    const auto* image = items[0].representation("public.png");
    ASSERT_TRUE(image);
    EXPECT_EQ(image->data(), png);
    // The file's URL is not kept as a representation of its own; the file's contents stand in for
    // it.
    for (const auto& representation : items[0].representations())
        EXPECT_NE(representation.typeIdentifier(), "public.file-url");

    // The file name's space survives the URL round trip, and the .csv extension maps to the
    // comma-separated type.
    EXPECT_EQ(items[1].fileMetadata(),
              ClipboardFileMetadata::make("data one.csv", "public.comma-separated-values-text"));
    ASSERT_EQ(items[1].representations().size(), 1u);
    EXPECT_EQ(asText(items[1].representations()[0].data()), "a,b\n1,2\n");
}

// Applies one text item with a PNG and two file items, then reads each X11 target back with xclip
// as another client would.
TEST_F(QtClipboardTest, ApplyOffersTextImageAndFilesThatAnotherClientReads) {
    auto png = pngImage();
    auto textItem = *ClipboardItem::make(
        {*ClipboardRepresentation::make("public.utf8-plain-text", toBytes("héllo desktop")),
         *ClipboardRepresentation::make("public.png", png)},
        std::nullopt);
    auto fileItem = [](std::string name, std::string contents) {
        return *ClipboardItem::make({*ClipboardRepresentation::make("public.plain-text", toBytes(contents))},
                                    ClipboardFileMetadata::make(name, "public.plain-text"));
    };
    auto payload = ClipboardTransferPayload::make(
        {textItem, fileItem("one.txt", "file one"), fileItem("two words.txt", "file two")});
    ASSERT_TRUE(payload);
    auto applied = await(controller_.applyRemoteClipboard(std::move(*payload)));
    ASSERT_TRUE(applied);
    ASSERT_TRUE(*applied);

    // The non-ASCII character checks that the text is offered as UTF-8.
    EXPECT_EQ(readClipboardTarget("UTF8_STRING"), "héllo desktop");
    auto readPng = readClipboardTarget("image/png");
    EXPECT_EQ(Bytes(readPng.begin(), readPng.end()), png);

    auto uriList = readClipboardTarget("text/uri-list");
    // The URL list keeps the payload's order, so index i is matched with the i-th file item.
    auto urls = ClipboardMimeMapping::listedURLs("text/uri-list", uriList);
    ASSERT_EQ(urls.size(), 2u) << uriList;
    const std::vector<std::pair<std::string, std::string>> expected{{"one.txt", "file one"},
                                                                    {"two words.txt", "file two"}};
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    for (std::size_t index = 0; index < urls.size(); ++index) {
        SCOPED_TRACE(urls[index]);
        auto path = ClipboardURL::filePath(urls[index]);
        ASSERT_TRUE(path);
        EXPECT_EQ(path->filename(), expected[index].first);
        std::ifstream stream(*path);
        std::string contents((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
        EXPECT_EQ(contents, expected[index].second);
        // The item folder and the clipboard folder above it are owner-only.
        for (auto folder : {path->parent_path(), path->parent_path().parent_path()}) {
            struct stat status {};
            ASSERT_EQ(::stat(folder.c_str(), &status), 0);
            EXPECT_EQ(status.st_mode & 0777, 0700u) << folder;
        }
        // Without XDG_RUNTIME_DIR the location of the clipboard folder is not checked, only its
        // permissions.
        if (runtime) {
            EXPECT_EQ(path->parent_path().parent_path().parent_path(), std::filesystem::path(runtime));
        }
    }
    // The GNOME copied-files target must list the same URLs in the same order as text/uri-list.
    auto copied = readClipboardTarget("x-special/gnome-copied-files");
    EXPECT_EQ(ClipboardMimeMapping::listedURLs("x-special/gnome-copied-files", copied), urls);
}

// Applies text to the clipboard, then presses command+V through the remote keyboard on the real
// XTest poster, and expects the helper's focused field to receive that text.
TEST_F(QtClipboardTest, PasteChordPastesAppliedTextIntoTheFocusedField) {
    auto payload = ClipboardTransferPayload::make({*ClipboardItem::make(
        {*ClipboardRepresentation::make("public.utf8-plain-text", toBytes("pasted by chord"))},
        std::nullopt)});
    auto applied = await(controller_.applyRemoteClipboard(std::move(*payload)));
    ASSERT_TRUE(applied && *applied);

    // The remote keyboard on the real XTest poster, as the session has it.
    auto poster = XTestInputPoster::open();
    ASSERT_TRUE(poster);
    auto layouts = XkbKeyboardLayouts::open();
    ASSERT_TRUE(layouts);
    ManualClock clock;
    FakeDefaultsStore defaults;
    RemoteKeyboardController keyboard(RemoteKeyboardController::Dependencies{
        *poster,
        *poster,
        *layouts,
        clock,
        std::make_unique<KeyboardLockController>(std::make_unique<XkbKeyboardLockPort>()),
        std::make_unique<KeyboardInputSourceSwitcher>(*layouts, defaults),
        {}});

    HelperProcess field({"paste-field"});
    ASSERT_TRUE(field.waitForLine("ready"));
    // The session's paste chord, command+V, which the desktop receives as Control+V.
    const RemoteKeyboardKey pasteChord[] = {RemoteKeyboardKey::command, RemoteKeyboardKey::v};
    keyboard.eventQueue().sync([&] { keyboard.pressChord(pasteChord); });
    // The helper reports the field's contents on a line that starts with "text:".
    auto line = field.waitForLine("text:");
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "text:pasted by chord");
}

}  // namespace
}  // namespace quillbridge

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    std::unique_ptr<QApplication> application;
    // Both variables are needed; without them no QApplication exists and every test skips in
    // SetUp.
    if (std::getenv("QUILLBRIDGE_TEST_X11") && std::getenv("DISPLAY")) {
        // Forces Qt's xcb platform so the clipboard and input go through the X server these tests
        // talk to.
        qputenv("QT_QPA_PLATFORM", "xcb");
        application = std::make_unique<QApplication>(argc, argv);
    }
    return RUN_ALL_TESTS();
}
