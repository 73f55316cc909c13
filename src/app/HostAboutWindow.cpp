/*
 * Builds the About content: a details view with the version, optional product links and
 * acknowledgement links, and a fixed-width window that puts the application icon and name above
 * that view. Through an AppWindowAccessor callback, the window registers with the activation
 * controller in the about role whenever the callback receives a non-null window. Shows and hides
 * made by the program are reported to that controller as present and dismiss. The About command is
 * added to a given menu here too.
 */
#include "app/HostAboutWindow.hpp"

#include <QApplication>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QShowEvent>
#include <QVBoxLayout>

#include "app/AccessibilityTree.hpp"
#include "app/AppWindowAccessor.hpp"
#include "app/HostAboutDetails.hpp"
#include "app/QtHostWindow.hpp"

namespace quillbridge {
namespace {

QLabel* linkLabel(const HostAboutDetails::Link& link, QWidget* parent) {
    auto* label = new QLabel(parent);
    // Both the address and the label are HTML-escaped before going into the anchor, so characters
    // such as & or < show literally instead of breaking the markup.
    label->setText(QStringLiteral("<a href=\"%1\">%2</a>")
                       .arg(QString::fromStdString(link.destination).toHtmlEscaped(),
                            QString::fromStdString(link.label).toHtmlEscaped()));
    label->setTextFormat(Qt::RichText);
    // Long lines (the FFmpeg acknowledgement) wrap within the window instead of running past its edge.
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextBrowserInteraction);
    // With external links enabled, a click opens the address through the desktop's URL handler
    // instead of emitting linkActivated.
    label->setOpenExternalLinks(true);
    return label;
}

QFont captionFont(const QWidget& widget) {
    QFont font = widget.font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    return font;
}

}  // namespace

HostAboutDetailsView::HostAboutDetailsView(QWidget* parent) : QWidget(parent) {
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(8);

    auto* version = new QFormLayout();
    version->addRow(tr("Version"),
                    new QLabel(QString::fromStdString(HostAboutDetails::currentVersionText())));
    stack->addLayout(version);

    // When there are no product links, no row is added at all, not even an empty one.
    const auto productLinks = HostAboutDetails::productLinks();
    if (!productLinks.empty()) {
        auto* links = new QHBoxLayout();
        links->setSpacing(12);
        for (const auto& link : productLinks) {
            links->addWidget(linkLabel(link, this), 0, Qt::AlignVCenter);
        }
        links->addStretch();
        stack->addLayout(links);
    }

    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    // The divider is purely visual, so it is kept out of the accessibility tree.
    AccessibilityTree::hide(divider);
    stack->addWidget(divider);

    auto* heading = new QLabel(tr("Acknowledgements"), this);
    heading->setFont(captionFont(*heading));
    heading->setForegroundRole(QPalette::PlaceholderText);
    stack->addWidget(heading);
    for (const auto& link : HostAboutDetails::acknowledgements()) {
        auto* label = linkLabel(link, this);
        label->setFont(captionFont(*label));
        stack->addWidget(label);
    }
}

HostAboutWindow::HostAboutWindow(std::shared_ptr<HostAppActivationController> appActivationController,
                                 QWidget* parent)
    : QWidget(parent), appActivationController_(std::move(appActivationController)) {
    auto* stack = new QVBoxLayout(this);
    stack->setSpacing(16);
    stack->setContentsMargins(24, 24, 24, 24);

    auto* icon = new QLabel(this);
    // The application icon is drawn at 96 pixels, and the label is fixed at that size with scaling
    // on.
    icon->setPixmap(QApplication::windowIcon().pixmap(96, 96));
    icon->setFixedSize(96, 96);
    icon->setScaledContents(true);
    // The name below says what the icon shows.
    AccessibilityTree::hide(icon);
    stack->addWidget(icon, 0, Qt::AlignHCenter);

    auto* name = new QLabel(QStringLiteral("Quillbridge Host"), this);
    QFont title = name->font();
    title.setPointSizeF(title.pointSizeF() * 1.4);
    title.setWeight(QFont::DemiBold);
    name->setFont(title);
    stack->addWidget(name, 0, Qt::AlignHCenter);

    stack->addWidget(new HostAboutDetailsView(this));
    setFixedWidth(420);

    new AppWindowAccessor(
        [controller = appActivationController_](QWidget* window) {
            if (window != nullptr) {
                controller->registerWindow(QtHostWindow::of(window), WindowRole::about);
            }
        },
        this);
}

void HostAboutWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Only non-spontaneous shows, those made by the program's own show(), report presentation;
    // shows that come from the window system do not.
    if (!event->spontaneous()) {
        appActivationController_->present(WindowRole::about);
    }
}

void HostAboutWindow::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Likewise, only hides made by the program dismiss the about role.
    if (!event->spontaneous()) {
        appActivationController_->dismiss(WindowRole::about);
    }
}

void HostAppCommands::addTo(QMenu& menu, const OpenWindowAction& openWindow) {
    // The action opens the window named "about" through the caller's openWindow action.
    menu.addAction(QString::fromUtf8(aboutTitle), [&openWindow] { openWindow("about"); });
}

}  // namespace quillbridge
