/*
 * Builds the updater's Qt window and moves it through its states: checking, the offer with release
 * notes, up to date, download and verification progress, installing, installed, error and
 * cancelled. SoftwareUpdateWindow holds the widgets and passes button presses to onChoose and user
 * closes to onClosed. SoftwareUpdateDialog owns the window. Each of its show methods sets the
 * title and detail, picks the visible parts through showOnly and labels the done button. Two
 * window flags shape closing: closingRefused blocks every close while installing, and
 * closingQuietly keeps onClosed silent while the dialog closes the window itself.
 */
#include "platform/linux/update/SoftwareUpdateDialog.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QTextBrowser>
#include <QVBoxLayout>
#include <QWidget>

#include "platform/linux/update/SoftwareUpdateWindow.hpp"

namespace quillbridge {
namespace {

// QString::fromStdString reads the bytes as UTF-8, so version strings, release notes and messages
// keep non-ASCII text.
QString text(const std::string& value) {
    return QString::fromStdString(value);
}

}  // namespace

// Every widget is parented to the window, so Qt deletes them with it. A single done button serves
// as both OK and Cancel, and each state sets its label.
SoftwareUpdateWindow::SoftwareUpdateWindow() {
    setWindowTitle(QString::fromUtf8(SoftwareUpdateDialog::windowTitle));
    setObjectName(QStringLiteral("softwareUpdateWindow"));
    auto* outer = new QHBoxLayout(this);
    auto* icon = new QLabel(this);
    icon->setPixmap(QApplication::windowIcon().pixmap(64, 64));
    icon->setAlignment(Qt::AlignTop);
    outer->addWidget(icon);
    auto* column = new QVBoxLayout();
    outer->addLayout(column, 1);

    title = new QLabel(this);
    title->setObjectName(QStringLiteral("title"));
    auto font = title->font();
    font.setBold(true);
    title->setFont(font);
    title->setWordWrap(true);
    column->addWidget(title);

    detail = new QLabel(this);
    detail->setObjectName(QStringLiteral("detail"));
    detail->setWordWrap(true);
    // The detail shows version strings and error messages passed in by the updater, so plain text
    // keeps any angle brackets in them from being read as markup.
    detail->setTextFormat(Qt::PlainText);
    column->addWidget(detail);

    releaseNotes = new QTextBrowser(this);
    releaseNotes->setObjectName(QStringLiteral("releaseNotes"));
    // With link opening off, clicking an anchor in the browser neither replaces its content nor
    // opens anything.
    releaseNotes->setOpenLinks(false);
    releaseNotes->setMinimumSize(420, 180);
    column->addWidget(releaseNotes, 1);

    progress = new QProgressBar(this);
    progress->setObjectName(QStringLiteral("progress"));
    column->addWidget(progress);

    auto* buttons = new QHBoxLayout();
    skipButton = new QPushButton(QString::fromUtf8(SoftwareUpdateDialog::skipTitle), this);
    laterButton = new QPushButton(QString::fromUtf8(SoftwareUpdateDialog::laterTitle), this);
    installButton = new QPushButton(QString::fromUtf8(SoftwareUpdateDialog::installTitle), this);
    doneButton = new QPushButton(QStringLiteral("OK"), this);
    // Enter presses Install Update while the offer is shown.
    installButton->setDefault(true);
    buttons->addWidget(skipButton);
    buttons->addStretch(1);
    buttons->addWidget(laterButton);
    buttons->addWidget(installButton);
    buttons->addWidget(doneButton);
    column->addLayout(buttons);

    using Choice = SoftwareUpdateUserInterface::Choice;
    connect(installButton, &QPushButton::clicked, this, [this] { choose(Choice::install); });
    connect(skipButton, &QPushButton::clicked, this, [this] { choose(Choice::skipThisVersion); });
    connect(laterButton, &QPushButton::clicked, this, [this] { choose(Choice::remindMeLater); });
    // Done only closes the window. closeEvent then calls onClosed, so Cancel during checking,
    // download or verification reaches the updater as a user close.
    connect(doneButton, &QPushButton::clicked, this, [this] { QWidget::close(); });
}

// Without handlers set, a press does nothing.
void SoftwareUpdateWindow::choose(SoftwareUpdateUserInterface::Choice choice) {
    if (onChoose) {
        onChoose(choice);
    }
}

// The three choice buttons share one flag: the offer shows them all or none.
void SoftwareUpdateWindow::showOnly(bool notes, bool bar, bool choices, bool done) {
    releaseNotes->setVisible(notes);
    progress->setVisible(bar);
    skipButton->setVisible(choices);
    laterButton->setVisible(choices);
    installButton->setVisible(choices);
    doneButton->setVisible(done);
}

// Both the window manager's close and the done button arrive here. While closingRefused is set
// (from showInstalling until installed, error, cancelled or close), the window stays open.
void SoftwareUpdateWindow::closeEvent(QCloseEvent* event) {
    if (closingRefused) {
        event->ignore();
        return;
    }
    event->accept();
    // closingQuietly is true only inside SoftwareUpdateDialog::close, so only closes the user
    // starts are reported.
    if (!closingQuietly && onClosed) {
        onClosed();
    }
}

// The window has no parent widget, so the unique_ptr is its only owner.
SoftwareUpdateDialog::SoftwareUpdateDialog() : window_(std::make_unique<SoftwareUpdateWindow>()) {}

// Closing quietly here keeps onClosed from running while the dialog is being destroyed.
SoftwareUpdateDialog::~SoftwareUpdateDialog() {
    close();
}

void SoftwareUpdateDialog::setHandlers(std::function<void(Choice)> choose, std::function<void()> closed) {
    window_->onChoose = std::move(choose);
    window_->onClosed = std::move(closed);
}

// Raising and activating bring the window forward even when it is already open behind other
// windows.
void SoftwareUpdateDialog::present() {
    window_->show();
    window_->raise();
    window_->activateWindow();
}

// A 0..0 range turns the bar into Qt's busy indicator, because no count is known while checking.
void SoftwareUpdateDialog::showChecking() {
    window_->title->setText(QStringLiteral("Checking for updates…"));
    window_->detail->clear();
    window_->progress->setRange(0, 0);
    window_->showOnly(false, true, false, false);
    window_->doneButton->setText(QStringLiteral("Cancel"));
    window_->doneButton->setVisible(true);
    present();
}

void SoftwareUpdateDialog::showUpdate(const AppcastItem& item, const std::string& currentDisplayVersion) {
    window_->title->setText(QStringLiteral("A new version of Quillbridge Host is available!"));
    window_->detail->setText(
        QStringLiteral("Quillbridge Host %1 is available—you have %2. Would you like to install it now?")
            .arg(text(item.displayVersionString), text(currentDisplayVersion)));
    // The notes come from the network: shown as text, never as markup.
    window_->releaseNotes->setPlainText(text(item.releaseNotes));
    // The offer shows the notes and the three choices, with no bar and no done button.
    window_->showOnly(true, false, true, false);
    present();
}

void SoftwareUpdateDialog::showUpToDate(const std::string& currentDisplayVersion) {
    window_->title->setText(QStringLiteral("You’re up to date!"));
    window_->detail->setText(QStringLiteral("Quillbridge Host %1 is currently the newest version available.")
                                 .arg(text(currentDisplayVersion)));
    // Only OK remains, and closing through it reports onClosed.
    window_->showOnly(false, false, false, true);
    window_->doneButton->setText(QStringLiteral("OK"));
    present();
}

void SoftwareUpdateDialog::showBytes(std::uint64_t doneBytes, std::uint64_t totalBytes) {
    window_->detail->setText(QStringLiteral("%1 of %2")
                                 .arg(QLocale().formattedDataSize(static_cast<qint64>(doneBytes)),
                                      QLocale().formattedDataSize(static_cast<qint64>(totalBytes))));
    // Per mille, so that any length fits the bar's int range.
    window_->progress->setRange(0, 1000);
    // Example: 3,145,728 of 12,582,912 bytes gives 3,145,728 × 1000 / 12,582,912 = 250, a quarter
    // of the bar. A total of zero shows 0 instead of dividing by zero.
    window_->progress->setValue(totalBytes == 0 ? 0 : static_cast<int>(doneBytes * 1000 / totalBytes));
}

void SoftwareUpdateDialog::showDownloadProgress(std::uint64_t receivedBytes, std::uint64_t totalBytes) {
    window_->title->setText(QStringLiteral("Downloading update…"));
    showBytes(receivedBytes, totalBytes);
    // present is not called here, so the frequent progress reports update the window where it is
    // without raising it each time.
    window_->showOnly(false, true, false, true);
    window_->doneButton->setText(QStringLiteral("Cancel"));
}

void SoftwareUpdateDialog::showVerificationProgress(std::uint64_t checkedBytes, std::uint64_t totalBytes) {
    window_->title->setText(QStringLiteral("Verifying update…"));
    showBytes(checkedBytes, totalBytes);
    window_->showOnly(false, true, false, true);
    window_->doneButton->setText(QStringLiteral("Cancel"));
}

// The install has no cancel: no buttons are shown and closing is refused until a result arrives.
void SoftwareUpdateDialog::showInstalling() {
    window_->title->setText(QStringLiteral("Installing update…"));
    window_->detail->setText(QStringLiteral("Enter your password when the system asks for it."));
    window_->progress->setRange(0, 0);
    window_->showOnly(false, true, false, false);
    window_->closingRefused = true;
}

// No buttons are shown, but closing is allowed again.
void SoftwareUpdateDialog::showInstalled() {
    window_->closingRefused = false;
    window_->title->setText(QStringLiteral("Update installed"));
    window_->detail->setText(QStringLiteral("Quillbridge Host is restarting."));
    window_->showOnly(false, false, false, false);
}

// The flag is cleared because an error can end an install that had set closingRefused.
void SoftwareUpdateDialog::showError(const std::string& message) {
    window_->closingRefused = false;
    window_->title->setText(QStringLiteral("Update Error!"));
    window_->detail->setText(text(message));
    window_->showOnly(false, false, false, true);
    window_->doneButton->setText(QStringLiteral("OK"));
    present();
}

void SoftwareUpdateDialog::showCancelled(const std::string& message) {
    window_->closingRefused = false;
    window_->title->setText(QStringLiteral("Update cancelled"));
    window_->detail->setText(text(message));
    window_->showOnly(false, false, false, true);
    window_->doneButton->setText(QStringLiteral("OK"));
    present();
}

// Clearing the refusal lets the dialog close even mid-install. closingQuietly is reset afterwards,
// so later user closes report again.
void SoftwareUpdateDialog::close() {
    window_->closingRefused = false;
    window_->closingQuietly = true;
    window_->close();
    window_->closingQuietly = false;
}

}  // namespace quillbridge
