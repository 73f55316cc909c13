// The pairing prompt on Qt's off-screen platform, around a recorder made of fakes: the view's countdown,
// expiry and locked states, its code filter and its two buttons; the detached window following the prompt;
// the host notifications against an in-memory notification centre.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QTest>

#include "AppTestDoubles.hpp"
#include "QtEventPump.hpp"
#include "app/HostNotificationController.hpp"
#include "app/PairingPromptPresenter.hpp"
#include "app/PairingPromptView.hpp"
#include "support/app/FakeHostNotificationCenter.hpp"

namespace quillbridge {
namespace {

using Border = PairingPromptView::BoxBorder;

// Builds a notification request with nothing but its identifier, which is all the fake centre's
// removal checks look at; the tests use it to seed already delivered notifications.
HostNotificationRequest shownAs(std::string identifier) {
    HostNotificationRequest request;
    request.identifier = std::move(identifier);
    return request;
}

// Each test starts from a fresh recorder made in SetUp; the recorder, session, defaults, context,
// settle and processQtEvents come from AppTest. Time is the fixed now, which tests move by hand,
// so no countdown depends on the wall clock.
class PairingPromptTest : public AppTest {
protected:
    // The recorder has to exist before any view, presenter or controller is built over it.
    void SetUp() override { makeRecorder(); }
    // Windows closed on a later turn go before the recorder's main actor does.
    void TearDown() override { processQtEvents(); }

    // The expiry is relative to now, so a secondsLeft of 125 gives expiresAt = now + 125 and a
    // countdown of "2:05". Every call draws a new random id, so two calls are two different
    // prompts. The markup in the peer name checks that it is shown literally.
    ScreenRecorder::PairingPrompt makePrompt(double secondsLeft = 60, int attempts = 3) {
        ScreenRecorder::PairingPrompt prompt;
        prompt.id = Uuid::random();
        prompt.peerID = Uuid::random();
        prompt.peerName = "Robin's <b>Vision Pro</b>";
        prompt.remainingAttempts = attempts;
        prompt.expiresAt = now.addingSeconds(secondsLeft);
        return prompt;
    }

    // Hands the prompt, or nullopt to withdraw it, to the recorder. settle runs the queued asio
    // work first, then the Qt events are processed, so the view, window or notification reacts
    // before the test checks it.
    void publish(std::optional<ScreenRecorder::PairingPrompt> prompt) {
        recorder->handlePairingPrompt(std::move(prompt));
        settle();
        processQtEvents();
    }

    // Runs the tasks the view started and what they started on the fake session.
    std::vector<std::string> pairingCalls() {
        // The submit or cancel the view started runs as a task; settle lets it reach the fake
        // session before the calls are read.
        settle();
        // Only pairing calls are kept, because the recorder makes other calls on the same session.
        // session->calls is never cleared, so a second read returns earlier calls too.
        std::vector<std::string> selected;
        for (const auto& call : session->calls) {
            if (call.starts_with("submitPairingCode") || call == "cancelPairing") {
                selected.push_back(call);
            }
        }
        return selected;
    }

    // The lambda reads now at each call rather than copying it, so moving now and calling
    // refresh() changes what the view shows without publishing again.
    PairingPromptView::CurrentDate dateSource() {
        return [this] { return now; };
    }

    // Shown and activated so that the enabled and focus checks (hasFocus after a rejection) behave
    // as they would on screen. The events are processed before returning so the view is laid out.
    std::unique_ptr<PairingPromptView> makeView() {
        auto view =
            std::make_unique<PairingPromptView>(recorder, context.get_executor(), nullptr, dateSource());
        view->resize(420, 360);
        view->show();
        view->activateWindow();
        processQtEvents();
        return view;
    }

    // The quarter second keeps now off a whole second, so the fractional offsets the tests add are
    // not measured from a boundary.
    Date now = Date::fromUnixSeconds(1'800'000'000.25);
};

// --- The view
// -----------------------------------------------------------------------------------------------

TEST_F(PairingPromptTest, ViewShowsNothingWithoutAPromptAndTheAskerWithOne) {
    auto view = makeView();
    // With no prompt published the status line is hidden.
    EXPECT_FALSE(view->statusLabel()->isVisibleTo(view.get()));

    // 125 seconds left is 2 minutes 5 seconds; 4 attempts are shown as given.
    publish(makePrompt(125, 4));
    EXPECT_TRUE(view->statusLabel()->isVisibleTo(view.get()));
    EXPECT_EQ(view->peerNameLabel()->text(), QStringLiteral("Robin's <b>Vision Pro</b>"));
    EXPECT_EQ(view->peerNameLabel()->textFormat(), Qt::PlainText) << "the headset's name is shown as it is";
    EXPECT_EQ(view->statusLabel()->text(), QStringLiteral("Time remaining: 2:05"));
    EXPECT_EQ(view->remainingAttemptsLabel()->text(), QStringLiteral("Remaining attempts: 4"));

    // Withdrawing the prompt hides the status line again.
    publish(std::nullopt);
    EXPECT_FALSE(view->statusLabel()->isVisibleTo(view.get()));
}

// The countdown uses the whole seconds left, rounded down: 59.999 shows 0:59 and 1.5 shows 0:01.
// Anything under one whole second, such as 0.999, counts as expired.
TEST_F(PairingPromptTest, CountdownTextAndExpiryFollowTheWholeSecondsLeft) {
    struct Case {
        double secondsLeft;
        const char* status;
        bool expired;
    };
    const Case cases[] = {
        {600, "Time remaining: 10:00", false},   {125, "Time remaining: 2:05", false},
        {59.999, "Time remaining: 0:59", false}, {1.0, "Time remaining: 0:01", false},
        {1.5, "Time remaining: 0:01", false},    {0.999, "This PIN has timed out.", true},
        {0, "This PIN has timed out.", true},    {-30, "This PIN has timed out.", true},
    };
    // One view serves every case; each publish is a new prompt with a new id.
    auto view = makeView();
    for (const auto& item : cases) {
        publish(makePrompt(item.secondsLeft));
        EXPECT_EQ(view->statusLabel()->text().toStdString(), item.status) << item.secondsLeft;
        EXPECT_EQ(view->isStatusAlarming(), item.expired) << item.secondsLeft;
        // An expired code cannot be typed: the field is disabled exactly when the status alarms.
        EXPECT_EQ(view->codeField()->isEnabled(), !item.expired) << item.secondsLeft;
    }
    // countdownText formats minutes and two-digit seconds and clamps below zero, so 3599 gives
    // "59:59" and -5 gives "0:00".
    EXPECT_EQ(PairingPromptView::countdownText(0), "0:00");
    EXPECT_EQ(PairingPromptView::countdownText(-5), "0:00") << "never a negative time";
    EXPECT_EQ(PairingPromptView::countdownText(3599), "59:59");
}

TEST_F(PairingPromptTest, EntryLocksAtTheSecondTheCodeTimesOutBeforeTheSessionSaysSo) {
    auto view = makeView();
    // The prompt starts with 2 seconds left and a full code is typed, so only the clock can
    // disable Submit.
    publish(makePrompt(2));
    QTest::keyClicks(view->codeField(), QStringLiteral("123456"));
    EXPECT_TRUE(view->submitButton()->isEnabled());

    // Half a second later 1.5 seconds remain, which rounds down to 0:01: still open.
    now = now.addingSeconds(0.5);
    view->refresh();
    EXPECT_EQ(view->statusLabel()->text(), QStringLiteral("Time remaining: 0:01"));
    EXPECT_TRUE(view->submitButton()->isEnabled());

    // Just under one whole second left: expired by the clock, whatever the session's flag says.
    now = now.addingSeconds(0.5001);
    // Another 0.5001 seconds leaves 0.9999, under one whole second, so refresh() expires the
    // prompt by the clock alone.
    view->refresh();
    EXPECT_EQ(view->statusLabel()->text(), QStringLiteral("This PIN has timed out."));
    EXPECT_TRUE(view->isStatusAlarming());
    EXPECT_FALSE(view->submitButton()->isEnabled());
    EXPECT_FALSE(view->codeField()->isEnabled());
    // An expired prompt locks every box, filled or not.
    for (int index = 0; index < PairingPromptView::codeLength; ++index) {
        EXPECT_EQ(view->boxBorder(index), Border::locked) << index;
    }
    // Neither the button nor Return sends anything once expired.
    view->submitButton()->click();
    QTest::keyClick(view->codeField(), Qt::Key_Return);
    EXPECT_TRUE(pairingCalls().empty());

    // The session's flag alone expires it too, with time to spare.
    publish(makePrompt(300));
    // A copy of the recorder's current prompt keeps the same id, so this reads as an update of
    // that prompt and not a new one.
    auto expired = *recorder->pairingPrompt();
    expired.isExpired = true;
    publish(expired);
    EXPECT_EQ(view->statusLabel()->text(), QStringLiteral("This PIN has timed out."));
    EXPECT_FALSE(view->codeField()->isEnabled());
}

// The filter drops anything that is not an ASCII digit and keeps the first six digits left, so
// "1234567890" keeps "123456".
TEST_F(PairingPromptTest, CodeFilterKeepsOnlyAsciiDigitsAndAtMostSix) {
    struct Case {
        const char* typed;
        const char* kept;
    };
    const Case cases[] = {
        {"123456", "123456"},
        {"12 34 56", "123456"},
        {"ab1-2+3 c4d5e6", "123456"},
        {"1234567890", "123456"},
        {"letters", ""},
        // Digits of other scripts never reach the session, which compares ASCII digits.
        {"\uFF11\uFF12\uFF13\uFF14\uFF15\uFF16", ""},
        {"\u0661\u0662\u0663\u0664\u0665\u0666", ""},
        {"1\u06612\u09e73\u0e514", "1234"},
        {"\u00b2\u00bd\u2167", ""},
    };
    // filteredPairingCode is static, so the cases need no view.
    for (const auto& item : cases) {
        EXPECT_EQ(PairingPromptView::filteredPairingCode(QString::fromUtf8(item.typed)).toStdString(),
                  item.kept)
            << item.typed;
    }

    // Through the field, typed and pasted.
    auto view = makeView();
    publish(makePrompt());
    // Typing "1a2 b3" drops the letters and the space as they come, leaving "123".
    QTest::keyClicks(view->codeField(), QStringLiteral("1a2 b3"));
    EXPECT_EQ(view->pairingCode(), QStringLiteral("123"));
    EXPECT_EQ(view->codeField()->text(), QStringLiteral("123"));
    // insert() stands for a paste: "4 5 6 7 8" gives five digits, but only three fit after "123",
    // so "78" is dropped.
    view->codeField()->insert(QStringLiteral("4 5 6 7 8"));
    EXPECT_EQ(view->pairingCode(), QStringLiteral("123456"));
    EXPECT_EQ(view->codeField()->text(), QStringLiteral("123456"));
    // setText with digits of another script leaves no code, and Submit stays disabled.
    view->codeField()->setText(QString::fromUtf8("\uFF11\uFF12\uFF13\uFF14\uFF15\uFF16"));
    EXPECT_EQ(view->pairingCode(), QString());
    EXPECT_FALSE(view->submitButton()->isEnabled());
}

TEST_F(PairingPromptTest, BoxesShowTheCodeAndMarkTheNextBoxToFill) {
    auto view = makeView();
    publish(makePrompt());
    // With nothing typed, the first box is the one marked to fill next.
    EXPECT_EQ(view->boxBorder(0), Border::active);
    EXPECT_EQ(view->boxBorder(1), Border::empty);

    // After "749", boxes 0 to 2 are filled, box 3 is marked next and box 4 onward stay empty.
    QTest::keyClicks(view->codeField(), QStringLiteral("749"));
    EXPECT_EQ(view->boxText(0), QStringLiteral("7"));
    EXPECT_EQ(view->boxText(2), QStringLiteral("9"));
    EXPECT_EQ(view->boxText(3), QString());
    EXPECT_EQ(view->boxBorder(2), Border::filled);
    EXPECT_EQ(view->boxBorder(3), Border::active);
    EXPECT_EQ(view->boxBorder(4), Border::empty);

    // With the sixth digit in, there is no next box, so all six are filled and none is marked.
    QTest::keyClicks(view->codeField(), QStringLiteral("012"));
    for (int index = 0; index < PairingPromptView::codeLength; ++index) {
        EXPECT_EQ(view->boxBorder(index), Border::filled) << "no box is active with six entered: " << index;
    }
}

TEST_F(PairingPromptTest, SubmitNeedsSixDigitsAndReachesTheRecorderFromButtonAndReturn) {
    auto view = makeView();
    publish(makePrompt());
    QTest::keyClicks(view->codeField(), QStringLiteral("12345"));
    // Five digits are not enough: Submit stays disabled and Return is ignored as well.
    EXPECT_FALSE(view->submitButton()->isEnabled());
    QTest::keyClick(view->codeField(), Qt::Key_Return);
    EXPECT_TRUE(pairingCalls().empty()) << "Return does nothing with five digits";

    QTest::keyClicks(view->codeField(), QStringLiteral("6"));
    EXPECT_TRUE(view->submitButton()->isEnabled());
    // The sixth digit enables Submit, and one click sends one call carrying the code.
    QTest::mouseClick(view->submitButton(), Qt::LeftButton);
    EXPECT_EQ(pairingCalls(), std::vector<std::string>{"submitPairingCode=123456"});
    EXPECT_EQ(view->pairingCode(), QStringLiteral("123456")) << "the typed code stays";

    // Return sends the same code again; pairingCalls lists both, since the session's calls
    // accumulate.
    QTest::keyClick(view->codeField(), Qt::Key_Return);
    EXPECT_EQ(pairingCalls(),
              (std::vector<std::string>{"submitPairingCode=123456", "submitPairingCode=123456"}));
}

TEST_F(PairingPromptTest, VerifyingLocksTheEntryButCancelWorksAndARejectedCodeStartsOver) {
    auto view = makeView();
    auto prompt = makePrompt(60, 3);
    publish(prompt);
    QTest::keyClicks(view->codeField(), QStringLiteral("123456"));

    // Same prompt id, now being verified by the session.
    prompt.isVerifying = true;
    publish(prompt);
    // Verifying is not an alarm: the status changes, but the entry is locked, like an expired one,
    // while keeping the code.
    EXPECT_EQ(view->statusLabel()->text(), QStringLiteral("Verifying PIN\u2026"));
    EXPECT_FALSE(view->isStatusAlarming());
    EXPECT_FALSE(view->codeField()->isEnabled());
    EXPECT_FALSE(view->submitButton()->isEnabled());
    EXPECT_EQ(view->boxBorder(0), Border::locked);
    EXPECT_EQ(view->pairingCode(), QStringLiteral("123456")) << "locking keeps the code";

    // Rejected: the session publishes the prompt again, open, with fewer attempts.
    prompt.isVerifying = false;
    prompt.remainingAttempts = 2;
    publish(prompt);
    EXPECT_EQ(view->pairingCode(), QString());
    EXPECT_EQ(view->boxText(0), QString());
    EXPECT_TRUE(view->codeField()->isEnabled());
    EXPECT_TRUE(view->codeField()->hasFocus());
    EXPECT_EQ(view->remainingAttemptsLabel()->text(), QStringLiteral("Remaining attempts: 2"));

    // Cancel stays enabled while verifying. Only the cancel reaches the session, since the typed
    // code was never submitted here.
    prompt.isVerifying = true;
    publish(prompt);
    EXPECT_TRUE(view->cancelButton()->isEnabled());
    QTest::mouseClick(view->cancelButton(), Qt::LeftButton);
    EXPECT_EQ(pairingCalls(), std::vector<std::string>{"cancelPairing"});
}

TEST_F(PairingPromptTest, CancelEmptiesTheCodeAndANewPromptStartsEmpty) {
    auto view = makeView();
    publish(makePrompt());
    QTest::keyClicks(view->codeField(), QStringLiteral("1234"));
    // Cancelling empties the code in the view as well as sending cancelPairing.
    QTest::mouseClick(view->cancelButton(), Qt::LeftButton);
    EXPECT_EQ(view->pairingCode(), QString());
    EXPECT_EQ(pairingCalls(), std::vector<std::string>{"cancelPairing"});

    QTest::keyClicks(view->codeField(), QStringLiteral("98"));
    // makePrompt draws a new id, so the two digits typed for the old prompt are dropped.
    publish(makePrompt());
    EXPECT_EQ(view->pairingCode(), QString()) << "another prompt, another code";
    EXPECT_EQ(view->codeField()->text(), QString());
}

// --- The detached window
// ------------------------------------------------------------------------------------

class PairingPromptPresenterTest : public PairingPromptTest {
protected:
    // The presenter uses AppTest's activation controller, whose fake activation records policy
    // changes and activations that the window tests check.
    std::unique_ptr<PairingPromptPresenter> makePresenter() {
        return std::make_unique<PairingPromptPresenter>(recorder, activationController,
                                                        context.get_executor(), dateSource());
    }
};

TEST_F(PairingPromptPresenterTest, OpensOnlyForTheCurrentUnexpiredPrompt) {
    auto presenter = makePresenter();
    // No prompt published, so there is nothing to show.
    presenter->presentPairingPromptWindow(std::nullopt);
    EXPECT_EQ(presenter->pairingPromptWindow(), nullptr) << "no prompt";

    auto prompt = makePrompt();
    prompt.isExpired = true;
    publish(prompt);
    // An expired prompt opens no window, even when its id matches.
    presenter->presentPairingPromptWindow(prompt.id);
    EXPECT_EQ(presenter->pairingPromptWindow(), nullptr) << "expired";

    prompt = makePrompt();
    publish(prompt);
    // An id that is not the current prompt's, as a notification for an earlier prompt would carry,
    // opens nothing and leaves the activation policy alone.
    presenter->presentPairingPromptWindow(Uuid::random());
    EXPECT_EQ(presenter->pairingPromptWindow(), nullptr) << "an earlier prompt's notification";
    EXPECT_FALSE(presenter->isPairingPromptInWindow());
    EXPECT_TRUE(activation->policyChanges.empty());

    int stateChanges = 0;
    // The observer counts changes to whether the prompt is in a window; opening should fire it
    // exactly once.
    presenter->addWindowStateObserver([&] { ++stateChanges; });
    presenter->presentPairingPromptWindow(prompt.id);
    processQtEvents();
    QWidget* window = presenter->pairingPromptWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Pair Vision Pro"));
    // The width is fixed at windowWidth; only a close button is offered, with no minimise or
    // maximise.
    EXPECT_EQ(window->width(), PairingPromptPresenter::windowWidth);
    EXPECT_TRUE(window->windowFlags().testFlag(Qt::WindowCloseButtonHint));
    EXPECT_FALSE(window->windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
    EXPECT_FALSE(window->windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
    EXPECT_NE(window->findChild<PairingPromptView*>(), nullptr);
    EXPECT_TRUE(presenter->isPairingPromptInWindow());
    EXPECT_EQ(stateChanges, 1);
    EXPECT_TRUE(activationController->isPresented(WindowRole::pairingPrompt));
    // While the window is open the activation policy is regular; it returns to accessory once the
    // window goes.
    EXPECT_EQ(activation->policy, ActivationPolicy::regular);

    // Opened again (no identifier: the current prompt): the same window, brought forward.
    const int activations = activation->activations;
    // nullopt means the current prompt. The open window is reused and brought forward (one more
    // activation) with no second state change.
    presenter->presentPairingPromptWindow(std::nullopt);
    EXPECT_EQ(presenter->pairingPromptWindow(), window);
    EXPECT_EQ(activation->activations, activations + 1);
    EXPECT_EQ(stateChanges, 1);
}

TEST_F(PairingPromptPresenterTest, WindowIsAsTallAsItsContentWithTheTitleAtTheTop) {
    auto presenter = makePresenter();
    auto prompt = makePrompt();
    publish(prompt);
    presenter->presentPairingPromptWindow(prompt.id);
    processQtEvents();
    QWidget* window = presenter->pairingPromptWindow();
    ASSERT_NE(window, nullptr);
    ASSERT_NE(window->layout(), nullptr);
    // The layout's margins are the only space allowed around the content.
    const QMargins padding = window->layout()->contentsMargins();

    // Where a widget's top and bottom edges lie in the window.
    const auto top = [window](const QWidget& widget) { return widget.mapTo(window, QPoint(0, 0)).y(); };
    const auto bottom = [&](const QWidget& widget) { return top(widget) + widget.height(); };
    // Only visible labels are matched, so a hidden label with the same text cannot stand in for
    // the title.
    const auto labelShowing = [window](const QString& text) -> QLabel* {
        for (auto* label : window->findChildren<QLabel*>()) {
            if (label->isVisible() && label->text() == text) {
                return label;
            }
        }
        return nullptr;
    };
    // The Submit button is found by its text.
    const auto submitButton = [window]() -> QPushButton* {
        for (auto* button : window->findChildren<QPushButton*>()) {
            if (button->text() == QStringLiteral("Submit")) {
                return button;
            }
        }
        return nullptr;
    };

    const QLabel* title = labelShowing(QStringLiteral("Pair Vision Pro"));
    ASSERT_NE(title, nullptr);
    const QPushButton* submit = submitButton();
    ASSERT_NE(submit, nullptr);
    // The title sits directly under the top margin, and the buttons end directly above the bottom
    // margin, so the window's height is that of its content.
    EXPECT_EQ(top(*title), padding.top()) << "no empty space above the title";
    EXPECT_EQ(bottom(*submit) + padding.bottom(), window->height()) << "nor below the buttons";
}

TEST_F(PairingPromptPresenterTest, ClosesItselfWhenThePromptEndsOrExpiresButStaysAcrossUpdates) {
    auto presenter = makePresenter();
    // Runs twice: first the prompt is withdrawn, then it expires.
    for (const bool expire : {false, true}) {
        auto prompt = makePrompt();
        publish(prompt);
        presenter->presentPairingPromptWindow(prompt.id);
        processQtEvents();
        // A QPointer turns null when the window is deleted, which shows that the window was
        // released and not merely hidden.
        QPointer<QWidget> window = presenter->pairingPromptWindow();
        ASSERT_TRUE(window);

        // A verifying update of the same prompt, then a different prompt, both keep the same
        // window open.
        prompt.isVerifying = true;
        publish(prompt);
        publish(makePrompt());
        EXPECT_EQ(presenter->pairingPromptWindow(), window.data()) << "updates and a new prompt keep it open";

        if (expire) {
            // Expiry is published as the current prompt, with the same id, flagged expired.
            auto expired = *recorder->pairingPrompt();
            expired.isExpired = true;
            publish(expired);
        } else {
            publish(std::nullopt);
        }
        EXPECT_TRUE(window.isNull()) << "closed and released, expired: " << expire;
        EXPECT_EQ(presenter->pairingPromptWindow(), nullptr);
        EXPECT_FALSE(presenter->isPairingPromptInWindow());
        EXPECT_FALSE(activationController->isPresented(WindowRole::pairingPrompt));
        // Closing returns the policy to accessory and clears the pairing-prompt role.
        EXPECT_EQ(activation->policy, ActivationPolicy::accessory);
    }
}

TEST_F(PairingPromptPresenterTest, UserClosingTheWindowKeepsThePairingAndAllowsANewWindow) {
    auto presenter = makePresenter();
    auto prompt = makePrompt();
    publish(prompt);
    presenter->presentPairingPromptWindow(prompt.id);
    processQtEvents();
    QPointer<QWidget> window = presenter->pairingPromptWindow();
    ASSERT_TRUE(window);
    // The user's close deletes the window too, but the pairing goes on: no call reaches the
    // session and the recorder still holds the prompt.
    window->close();
    processQtEvents();
    EXPECT_TRUE(window.isNull());
    EXPECT_FALSE(presenter->isPairingPromptInWindow());
    EXPECT_FALSE(activationController->isPresented(WindowRole::pairingPrompt));
    EXPECT_TRUE(pairingCalls().empty()) << "closing is not cancelling";
    EXPECT_TRUE(recorder->pairingPrompt().has_value());

    // The same prompt can be opened again in a fresh window.
    presenter->presentPairingPromptWindow(prompt.id);
    processQtEvents();
    EXPECT_NE(presenter->pairingPromptWindow(), nullptr);
    EXPECT_TRUE(presenter->isPairingPromptInWindow());
}

// --- Notifications
// ------------------------------------------------------------------------------------------

class HostNotificationControllerTest : public PairingPromptPresenterTest {
protected:
    // The presenter is built after the base SetUp so it wraps the recorder made there; the
    // controller made later shares it.
    void SetUp() override {
        PairingPromptPresenterTest::SetUp();
        presenter = makePresenter();
    }

    // The link records the scheduled-update action the controller registers and counts interactive
    // checks, so tests can fire updates and see clicks. hasUpdater is read at each call.
    std::unique_ptr<HostNotificationController> makeController() {
        HostNotificationController::UpdateControllerLink link;
        link.setScheduledUpdateDidBecomeAvailable = [this](auto action) {
            scheduledUpdateAction = std::move(action);
        };
        link.hasUpdaterController = [this] { return hasUpdater; };
        link.checkForUpdatesWithInterface = [this] { ++interactiveUpdateChecks; };
        return std::make_unique<HostNotificationController>(HostNotificationController::Dependencies{
            context.get_executor(), recorder, presenter, link, center, defaults});
    }

    // An in-memory centre that records its calls, its added, delivered and pending notifications,
    // authorisation requests and its delegate.
    std::shared_ptr<FakeHostNotificationCenter> center = std::make_shared<FakeHostNotificationCenter>();
    std::shared_ptr<PairingPromptPresenter> presenter;
    HostNotificationController::UpdateControllerLink::ScheduledUpdateAction scheduledUpdateAction;
    // Tests flip this to make the controller see no updater.
    bool hasUpdater = true;
    int interactiveUpdateChecks = 0;
};

TEST_F(HostNotificationControllerTest, StartUpRemovesEveryPairingNotificationAndPostsNothing) {
    // The start-up cleanup removes every delivered or pending identifier that begins with
    // "pairing" and keeps the software-update ones.
    center->delivered = {shownAs("pairing"), shownAs("pairing-7"), shownAs("software-update-2")};
    center->pending = {"pairing-old", "software-update"};
    // A prompt that is already pending when the controller is created gets no notification.
    publish(makePrompt());
    auto controller = makeController();
    settle();
    EXPECT_EQ(center->deliveredIdentifiers(), std::vector<std::string>{"software-update-2"});
    EXPECT_EQ(center->pending, std::vector<std::string>{"software-update"});
    EXPECT_TRUE(center->added.empty()) << "the prompt pending at start-up is not announced";
    // The controller registers itself as the centre's delegate and unregisters when destroyed.
    EXPECT_EQ(center->delegate, controller.get());
    controller.reset();
    EXPECT_EQ(center->delegate, nullptr);
}

TEST_F(HostNotificationControllerTest, PairingNotificationFollowsThePrompt) {
    auto controller = makeController();
    settle();
    // The start-up calls are cleared so the expectations below list only what the prompts cause.
    center->calls.clear();

    // Clearing with nothing posted removes nothing.
    publish(std::nullopt);
    // Withdrawing with nothing posted produced no calls, so the only call recorded after it is the
    // add.
    auto prompt = makePrompt(60, 3);
    publish(prompt);
    ASSERT_EQ(center->added.size(), 1U);
    const auto& posted = center->added.back();
    EXPECT_EQ(posted.identifier, "pairing");
    EXPECT_EQ(posted.title, "Pair Vision Pro");
    // The peer name goes into the body unchanged, markup included.
    EXPECT_EQ(posted.body, "Robin's <b>Vision Pro</b> is requesting to pair. Click to enter the PIN.");
    EXPECT_TRUE(posted.playsDefaultSound);
    // The prompt id travels in userInfo; a click uses it to open the window for that prompt.
    EXPECT_EQ(posted.userInfo, (HostNotificationUserInfo{{"pairingPromptID", prompt.id.string()}}));
    EXPECT_EQ(controller->presentedPromptID(), prompt.id);
    EXPECT_EQ(center->calls, std::vector<std::string>{"add pairing"});

    // Fewer attempts and verifying are updates of the same prompt id, so nothing is posted again.
    prompt.remainingAttempts = 2;
    publish(prompt);
    prompt.isVerifying = true;
    publish(prompt);
    EXPECT_EQ(center->added.size(), 1U) << "the same prompt posts nothing new";

    // A different prompt replaces the notification: the old one is removed from delivered, then
    // from pending, then the new one is added under the same identifier.
    auto replacement = makePrompt();
    publish(replacement);
    EXPECT_EQ(center->calls, (std::vector<std::string>{"add pairing", "removeDelivered pairing",
                                                       "removePending pairing", "add pairing"}));
    EXPECT_EQ(center->added.back().userInfo.at("pairingPromptID"), replacement.id.string());

    // Expiry removes the notification and clears the presented prompt id.
    replacement.isExpired = true;
    publish(replacement);
    EXPECT_TRUE(center->delivered.empty()) << "expired";
    EXPECT_FALSE(controller->presentedPromptID().has_value());

    publish(makePrompt());
    publish(std::nullopt);
    EXPECT_TRUE(center->delivered.empty()) << "withdrawn";
    EXPECT_FALSE(controller->presentedPromptID().has_value());
}

// The action takes a version and a build. The build is stored under a defaults key, so a build
// already announced is skipped, even by a new controller.
TEST_F(HostNotificationControllerTest, EachBuildIsAnnouncedOnceAcrossRestartsAndReplacesTheLastOne) {
    auto controller = makeController();
    ASSERT_TRUE(scheduledUpdateAction);
    scheduledUpdateAction("2.4", "240");
    ASSERT_EQ(center->added.size(), 1U);
    EXPECT_EQ(center->added[0], (HostNotificationRequest{
                                    .identifier = "software-update",
                                    .title = "Quillbridge Host Update Available",
                                    .body = "Version 2.4 is available. Click to review and install.",
                                    .playsDefaultSound = false,
                                    .userInfo = {{"softwareUpdateBuild", "240"}},
                                }));
    // The stored build is what a later controller checks against.
    EXPECT_EQ(defaults->string("QuillbridgeLastNotifiedSoftwareUpdateBuild"), "240");
    scheduledUpdateAction("2.4", "240");
    EXPECT_EQ(center->added.size(), 1U);

    // A restart: a new controller over the same defaults.
    controller = makeController();
    scheduledUpdateAction("2.4", "240");
    EXPECT_EQ(center->added.size(), 1U);

    // Leftover notifications for older builds, delivered and pending, are removed when build 250
    // is announced, along with the 240 one, leaving only the new notification.
    center->delivered.push_back(shownAs("software-update-239"));
    center->pending = {"software-update-238"};
    scheduledUpdateAction("2.5", "250");
    ASSERT_EQ(center->added.size(), 2U);
    EXPECT_EQ(center->deliveredIdentifiers(), std::vector<std::string>{"software-update"});
    EXPECT_EQ(center->delivered[0].userInfo.at("softwareUpdateBuild"), "250");
    EXPECT_TRUE(center->pending.empty());

    // The action holds the controller weakly.
    controller.reset();
    scheduledUpdateAction("2.6", "260");
    EXPECT_EQ(center->added.size(), 2U);
}

TEST_F(HostNotificationControllerTest, AuthorisationAndForegroundPresentation) {
    auto controller = makeController();
    // Constructing the controller asks for no authorisation.
    EXPECT_TRUE(center->authorizationRequests.empty()) << "asked only once the permission flow completes";
    controller->requestAuthorization();
    EXPECT_EQ(center->authorizationRequests, (std::vector<std::pair<bool, bool>>{{true, true}}));
    center->grantsAuthorization = false;
    // The refused grant is only exercised here; nothing below depends on it.
    controller->requestAuthorization();

    std::optional<HostNotificationPresentationOptions> answer;
    // Update notifications shown in the foreground get a banner only; pairing ones get a banner
    // and sound, matching playsDefaultSound on the pairing request.
    controller->willPresentNotification({{"softwareUpdateBuild", "1"}},
                                        [&](auto options) { answer = options; });
    EXPECT_EQ(answer, (HostNotificationPresentationOptions{.banner = true}));
    controller->willPresentNotification({{"pairingPromptID", "x"}}, [&](auto options) { answer = options; });
    EXPECT_EQ(answer, (HostNotificationPresentationOptions{.banner = true, .sound = true}));
}

TEST_F(HostNotificationControllerTest, ClicksOpenThePromptOrTheUpdaterCheck) {
    auto controller = makeController();
    auto prompt = makePrompt();
    publish(prompt);

    struct Case {
        const char* name;
        HostNotificationUserInfo userInfo;
        bool opens;
    };
    // Only a different prompt's id is refused. No id, or one that does not parse as a UUID, falls
    // back to the current prompt.
    const Case cases[] = {
        {"another prompt", {{"pairingPromptID", Uuid::random().string()}}, false},
        {"this prompt", {{"pairingPromptID", prompt.id.string()}}, true},
        {"no identifier: the current prompt", {}, true},
        {"an identifier that is no UUID", {{"pairingPromptID", "not-a-uuid"}}, true},
    };
    // Every click must call its completion exactly once, whether or not a window opens. Each
    // window is closed afterwards so the next case starts without one.
    for (const auto& item : cases) {
        int completions = 0;
        center->click(item.userInfo, [&] { ++completions; });
        settle();
        processQtEvents();
        EXPECT_EQ(completions, 1) << item.name;
        EXPECT_EQ(presenter->pairingPromptWindow() != nullptr, item.opens) << item.name;
        if (auto* window = presenter->pairingPromptWindow()) {
            window->close();
            processQtEvents();
        }
    }

    int completions = 0;
    // With no updater, a click on an update notification runs no check but still completes.
    hasUpdater = false;
    center->click({{"softwareUpdateBuild", "250"}}, [&] { ++completions; });
    settle();
    EXPECT_EQ(interactiveUpdateChecks, 0) << "updates not configured";
    hasUpdater = true;
    center->click({{"softwareUpdateBuild", "250"}}, [&] { ++completions; });
    settle();
    EXPECT_EQ(interactiveUpdateChecks, 1);
    EXPECT_EQ(completions, 2);
    // Update clicks never open the pairing window.
    EXPECT_EQ(presenter->pairingPromptWindow(), nullptr);
}

}  // namespace
}  // namespace quillbridge
