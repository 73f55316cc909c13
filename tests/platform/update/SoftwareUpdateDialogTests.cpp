/*
 * Drives the software update dialog through its show calls and checks the widgets of the window it
 * owns. The fixture records every choice the buttons report and counts the closings reported back,
 * so each test can tell which clicks and closes reach the updater. The tests cover offering an
 * update, download and verification progress, the installing state that holds the window open,
 * errors, a cancelled install, and closes made by the updater itself.
 */
#include "platform/linux/update/SoftwareUpdateDialog.hpp"

#include <gtest/gtest.h>
#include <cstdlib>

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTextBrowser>

#include "platform/linux/update/SoftwareUpdateWindow.hpp"

namespace quillbridge {
namespace {

using Choice = SoftwareUpdateUserInterface::Choice;

class SoftwareUpdateDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The first handler receives the choice of whichever button is clicked; the second fires
        // when the window is closed by the user, and closings counts only those.
        dialog.setHandlers([this](Choice choice) { choices.push_back(choice); }, [this] { ++closings; });
    }

    SoftwareUpdateWindow& window() { return dialog.window(); }

    SoftwareUpdateDialog dialog;
    std::vector<Choice> choices;
    int closings = 0;
};

TEST_F(SoftwareUpdateDialogTest, OffersTheUpdateWithItsNotesAsPlainText) {
    AppcastItem item;
    item.displayVersionString = "1.5.0";
    // The notes carry HTML tags and a remote image, and the check below expects the plain text to
    // equal them byte for byte, so markup is shown literally instead of being rendered.
    item.releaseNotes =
        "<img src=\"https://tracker.example/x.png\">Faster <b>streams</b>\n\nFixes:\n- The "
        "camera starts sooner.\n- Pairing codes are read aloud.";
    dialog.showUpdate(item, "1.4.0");
    EXPECT_TRUE(window().isVisible());
    EXPECT_EQ(window().windowTitle(), QStringLiteral("Software Update"));
    EXPECT_EQ(window().detail->text(),
              QStringLiteral(
                  "Quillbridge Host 1.5.0 is available—you have 1.4.0. Would you like to install it now?"));
    EXPECT_EQ(window().releaseNotes->toPlainText().toStdString(), item.releaseNotes)
        << "markup is not rendered";
    EXPECT_TRUE(window().installButton->isVisible());
    EXPECT_TRUE(window().skipButton->isVisible());
    EXPECT_TRUE(window().laterButton->isVisible());
    EXPECT_FALSE(window().progress->isVisible());

    // QUILLBRIDGE_SCREENSHOT_FOLDER=DIR keeps a picture of the window for a person to look at.
    if (const char* folder = std::getenv("QUILLBRIDGE_SCREENSHOT_FOLDER")) {
        window().grab().save(QString::fromUtf8(folder) + QStringLiteral("/software-update-window.png"));
    }

    window().installButton->click();
    window().skipButton->click();
    window().laterButton->click();
    EXPECT_EQ(choices,
              (std::vector<Choice>{Choice::install, Choice::skipThisVersion, Choice::remindMeLater}));
}

TEST_F(SoftwareUpdateDialogTest, ProgressThenInstallingThenResult) {
    dialog.showUpdate(AppcastItem{}, "1.4.0");
    // 1500 of 3000 is half, shown as 500, which, like 750 of 1000 below, puts the bar on a scale
    // of thousandths.
    dialog.showDownloadProgress(1500, 3000);
    EXPECT_TRUE(window().progress->isVisible());
    EXPECT_EQ(window().progress->value(), 500);
    EXPECT_FALSE(window().installButton->isVisible());
    // Both lengths exceed int, yet half must still read 500, so the scaling has to work on the
    // full 64-bit values.
    dialog.showDownloadProgress(5'000'000'000, 10'000'000'000);
    EXPECT_EQ(window().progress->value(), 500) << "lengths beyond int range";
    dialog.showVerificationProgress(750, 1000);
    EXPECT_EQ(window().title->text(), QStringLiteral("Verifying update…"));
    EXPECT_EQ(window().progress->value(), 750);
    EXPECT_TRUE(window().doneButton->isVisible()) << "the check can be cancelled";

    dialog.showInstalling();
    // A close while the package manager runs is refused and is not counted as a closing.
    window().close();
    EXPECT_TRUE(window().isVisible()) << "the window stays while the package manager runs";
    EXPECT_EQ(closings, 0);

    dialog.showError("An error occurred while installing the update. Please try again later.");
    EXPECT_EQ(window().title->text(), QStringLiteral("Update Error!"));
    EXPECT_TRUE(window().doneButton->isVisible());
    window().doneButton->click();
    EXPECT_FALSE(window().isVisible());
    EXPECT_EQ(closings, 1);
}

TEST_F(SoftwareUpdateDialogTest, ADeclinedPasswordIsNoError) {
    // A cancelled install ends on its own title, with the done button closing the window and
    // counting one closing.
    dialog.showInstalling();
    dialog.showCancelled("The installation was cancelled.");
    EXPECT_EQ(window().title->text(), QStringLiteral("Update cancelled"));
    EXPECT_EQ(window().detail->text(), QStringLiteral("The installation was cancelled."));
    window().doneButton->click();
    EXPECT_FALSE(window().isVisible()) << "the window can be closed again";
    EXPECT_EQ(closings, 1);
}

TEST_F(SoftwareUpdateDialogTest, ClosingByTheUpdaterIsNotReportedBack) {
    dialog.showChecking();
    EXPECT_TRUE(window().isVisible());
    // A close made by the updater hides the window without reporting back, while the user's close
    // after showUpToDate is counted.
    dialog.close();
    EXPECT_FALSE(window().isVisible());
    EXPECT_EQ(closings, 0);
    dialog.showUpToDate("1.4.0");
    EXPECT_EQ(window().title->text(), QStringLiteral("You’re up to date!"));
    window().close();
    EXPECT_EQ(closings, 1);
}

}  // namespace
}  // namespace quillbridge
