/*
 * Drives the tray item by wiring clicks, watching the recorder and the onboarding coordinator, and
 * refreshing once before showing. Observer callbacks only schedule a refresh, which runs on a
 * later turn of the event loop and folds many changes into one. A refresh recomputes the symbol,
 * the tooltip and whether setup must be shown; a change of the last restarts a deferred setup
 * task, which checks again before opening the window. All deferred work reaches the icon through a
 * weak pointer to self_, and a generation counter drops setup runs that a newer one replaced.
 */
#include "app/StatusBarIcon.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QMetaObject>
#include <QMouseEvent>

namespace quillbridge {
namespace {

// Runs the work on a later turn of the event loop while the icon still lives.
void later(const std::shared_ptr<StatusBarIcon*>& self, std::function<void(StatusBarIcon&)> work) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [weak = std::weak_ptr<StatusBarIcon*>(self), work = std::move(work)] {
            // The lock fails once the destructor has reset self_, so work queued before
            // destruction is dropped rather than run on a dead object.
            if (auto alive = weak.lock()) {
                work(**alive);
            }
        },
        Qt::QueuedConnection);
}

}  // namespace

// Keeps the window system's time of a press on the icon while Qt delivers it to the icon's own window (an
// XEmbed tray), from inside which the tray item tells of the click; forgotten on the next turn of the event
// loop, so that a click told otherwise (over D-Bus) finds none.
class StatusBarIcon::ClickTimes final : public QObject {
public:
    explicit ClickTimes(const QSystemTrayIcon& tray) : tray_(tray) {
        QCoreApplication::instance()->installEventFilter(this);
    }

    std::optional<WindowSystemTime> current() const { return current_; }

    // Returns false on every path, so no event is consumed. It keeps only presses and double-click
    // presses on widgets whose global position lies inside the tray's geometry.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if ((event->type() != QEvent::MouseButtonPress && event->type() != QEvent::MouseButtonDblClick) ||
            !watched->isWidgetType()) {
            return false;
        }
        const auto* press = static_cast<const QMouseEvent*>(event);
        // Where the tray reports an empty geometry, nothing contains the point, so no time is
        // kept.
        if (!tray_.geometry().contains(press->globalPosition().toPoint())) {
            return false;
        }
        current_ = static_cast<WindowSystemTime>(press->timestamp());
        // The activated signal is emitted while the press is still being delivered, so it sees the
        // time; the queued reset clears it by the next turn.
        QMetaObject::invokeMethod(
            this, [this] { current_.reset(); }, Qt::QueuedConnection);
        return false;
    }

private:
    const QSystemTrayIcon& tray_;
    std::optional<WindowSystemTime> current_;
};

StatusBarIcon::StatusBarIcon(std::shared_ptr<ScreenRecorder> screenRecorder,
                             std::shared_ptr<PermissionOnboardingCoordinator> permissionOnboarding,
                             const OpenWindowAction& openWindow, ClickAction onClick, QMenu* contextMenu)
    : screenRecorder_(std::move(screenRecorder)),
      permissionOnboarding_(std::move(permissionOnboarding)),
      openWindow_(openWindow),
      clickTimes_(std::make_unique<ClickTimes>(tray_)),
      self_(std::make_shared<StatusBarIcon*>(this)) {
    tray_.setContextMenu(contextMenu);
    QObject::connect(&tray_, &QSystemTrayIcon::activated,
                     [onClick = std::move(onClick),
                      clickTimes = clickTimes_.get()](QSystemTrayIcon::ActivationReason reason) {
                         // Context-menu and middle-click activations are ignored here.
                         if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
                             onClick(clickTimes->current());
                         }
                     });
    auto observe = [weak = std::weak_ptr<StatusBarIcon*>(self_)] {
        if (auto alive = weak.lock()) {
            (*alive)->scheduleRefresh();
        }
    };
    // The kind of property is ignored: any change schedules a refresh.
    screenRecorder_->addPropertyObserver([observe](ScreenRecorderProperty) { observe(); });
    permissionOnboarding_->addObserver(observe);
    // Runs synchronously so the icon is set before show(); setupTaskKey_ goes from empty to a
    // value, so the setup task always starts once.
    refresh();
    tray_.show();
}

StatusBarIcon::~StatusBarIcon() {
    // Reset first so every weak lock in observers and queued work fails from here on; the
    // observers stay registered but do nothing.
    self_.reset();
}

QIcon StatusBarIcon::icon(std::string_view symbolName) {
    if (symbolName == StatusBarIconRules::connectedSymbol) {
        return QIcon(QStringLiteral(":/quillbridge/icons/quillbridge-host-connected.svg"));
    }
    if (symbolName == StatusBarIconRules::readySymbol) {
        return QIcon(QStringLiteral(":/quillbridge/icons/quillbridge-host-ready.svg"));
    }
    return QIcon(QStringLiteral(":/quillbridge/icons/quillbridge-host-attention.svg"));
}

void StatusBarIcon::scheduleRefresh() {
    // Coalesces: several changes before the queued refresh runs cost one refresh.
    if (isRefreshScheduled_) {
        return;
    }
    isRefreshScheduled_ = true;
    later(self_, [](StatusBarIcon& icon) {
        // Cleared before refreshing, so a change raised during the refresh schedules another one.
        icon.isRefreshScheduled_ = false;
        icon.refresh();
    });
}

void StatusBarIcon::refresh() {
    const auto inputs = StatusBarIconRules::Inputs::of(*permissionOnboarding_, *screenRecorder_);
    const std::string symbol(StatusBarIconRules::symbolName(inputs));
    // setIcon runs only when the symbol changes; the tooltip is set on every refresh.
    if (symbol != symbolName_) {
        symbolName_ = symbol;
        tray_.setIcon(icon(symbolName_));
    }
    tray_.setToolTip(QString::fromUtf8(StatusBarIconRules::accessibilityLabel(inputs)));
    const bool key = StatusBarIconRules::shouldPresentSetupWindow(inputs);
    // setupTaskKey_ starts empty, so the first refresh always differs and starts the task.
    if (setupTaskKey_ != key) {
        setupTaskKey_ = key;
        restartSetupTask();
    }
}

void StatusBarIcon::restartSetupTask() {
    // Bumping the generation makes any run queued earlier return without acting.
    const auto generation = ++setupTaskGeneration_;
    later(self_, [generation](StatusBarIcon& icon) {
        if (generation != icon.setupTaskGeneration_) {
            return;
        }
        const auto inputs =
            StatusBarIconRules::Inputs::of(*icon.permissionOnboarding_, *icon.screenRecorder_);
        // Checked again at run time because the inputs may have moved. Example: the key goes true
        // then false within one turn; the second restart bumps the generation, so the first run
        // returns, and the second finds false and opens nothing.
        if (StatusBarIconRules::shouldPresentSetupWindow(inputs)) {
            icon.openWindow_("permission-onboarding");
        }
    });
}

}  // namespace quillbridge
