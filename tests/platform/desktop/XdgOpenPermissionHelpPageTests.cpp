// The permission help page: every section the windows open is in the page, and the adapter hands the
// desktop's opener a file:// URL that names the section, refusing what it cannot open.
#include "platform/linux/desktop/XdgOpenPermissionHelpPage.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/Logger.hpp"

namespace quillbridge {
namespace {

using namespace std::chrono_literals;

// Reads the whole file as text; a missing file reads as an empty string.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream stream(path);
    return std::string(std::istreambuf_iterator<char>(stream), {});
}

class XdgOpenPermissionHelpPageTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the XXXXXX in this array, so `pattern` then names the directory it
        // created.
        char pattern[] = "/tmp/quillbridge-help-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder = pattern;
        // A page under a prefix whose name needs encoding.
        page = XdgOpenPermissionHelpPage::installedPage(folder / "my prefix");
        // Creates the share/quillbridge/help directories under the prefix so the page can be
        // written.
        std::filesystem::create_directories(page.parent_path());
        // Minimal content is enough; the tests need the page to exist, not to be valid.
        std::ofstream(page) << "<html></html>";
        // The stand-in opener writes its argument where the test reads it.
        opener = folder / "opener";
        output = folder / "opened.txt";
        // The output path is single-quoted in the script, so it may contain spaces. Each run
        // appends one line, so two opens would show up as two lines.
        std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << output.string() << "'\n";
        ::chmod(opener.c_str(), 0700);
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    // What the opener was given, once it has run (bounded wait: it runs detached).
    std::string waitForOpened() {
        // Polls for up to 500 × 10 ms, five seconds in all, until the opener has created the
        // output file.
        for (int attempt = 0; attempt < 500 && !std::filesystem::exists(output); ++attempt) {
            std::this_thread::sleep_for(10ms);
        }
        // A further 20 ms lets the opener finish writing after the file first appears.
        std::this_thread::sleep_for(20ms);
        return readFile(output);
    }

    std::filesystem::path folder;
    std::filesystem::path page;
    std::filesystem::path opener;
    std::filesystem::path output;
};

TEST_F(XdgOpenPermissionHelpPageTest, TheInstalledPageHasEverySectionTheWindowsOpen) {
    // An empty read fails here at once, rather than once for every section below.
    const std::string html = readFile(QUILLBRIDGE_HELP_PAGE_SOURCE);
    ASSERT_FALSE(html.empty());
    for (std::string_view section :
         {PermissionHelpPage::screenCaptureSection, PermissionHelpPage::accessibilitySection,
          PermissionHelpPage::localNetworkSection, PermissionHelpPage::cameraExtensionSection}) {
        // Each section must appear as an exact `<section id="…">` tag, so an id that only appears
        // in a link or in text does not count.
        EXPECT_NE(html.find("<section id=\"" + std::string(section) + "\">"), std::string::npos) << section;
    }
    // The installed page lies under the prefix at share/quillbridge/help/permissions.html.
    EXPECT_EQ(XdgOpenPermissionHelpPage::installedPage("/usr"),
              "/usr/share/quillbridge/help/permissions.html");
}

TEST_F(XdgOpenPermissionHelpPageTest, OpensTheSectionsURL) {
    // The space in "my prefix" is encoded as %20, and the section follows the path after a `#`.
    EXPECT_EQ(
        XdgOpenPermissionHelpPage::sectionURL(page, "local-network"),
        "file://" + folder.string() + "/my%20prefix/share/quillbridge/help/permissions.html#local-network");
    XdgOpenPermissionHelpPage help(page, opener.string());
    help.openSection(PermissionHelpPage::section(MandatoryPermissionIssue::localNetwork));
    // The opener's printf adds the trailing newline.
    EXPECT_EQ(waitForOpened(), XdgOpenPermissionHelpPage::sectionURL(page, "local-network") + "\n");
}

TEST_F(XdgOpenPermissionHelpPageTest, RefusesAnUnknownSectionAndAMissingPage) {
    ScopedLogCapture log;
    XdgOpenPermissionHelpPage help(page, opener.string());
    // This id contains quotes and is not a known section; neither it nor the empty id may reach
    // the opener.
    help.openSection("x\" onload=\"alert(1)");
    help.openSection("");
    // A page that does not exist and an opener that does not exist are each refused as well.
    XdgOpenPermissionHelpPage missing(folder / "nowhere.html", opener.string());
    missing.openSection(PermissionHelpPage::screenCaptureSection);
    XdgOpenPermissionHelpPage noOpener(page, (folder / "no-such-opener").string());
    noOpener.openSection(PermissionHelpPage::screenCaptureSection);
    // None of the four calls ran the opener.
    EXPECT_FALSE(std::filesystem::exists(output)) << "nothing was opened";
    // Each of the four refusals logs exactly one message.
    EXPECT_EQ(log.messages("PermissionHelp").size(), 4u);
}

}  // namespace
}  // namespace quillbridge
