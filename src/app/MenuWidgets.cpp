/*
 * Builds the small Qt widgets the menu window is assembled from: labels in several text styles,
 * dividers, a banner title, a busy row and vertical stacks. symbolIcon maps the symbol names
 * chosen by MenuSectionRules to the style's standard icons. Each factory creates its widget with
 * the given parent, which then owns it, and hides decorative parts from assistive technology
 * through AccessibilityTree. focusFirstControl and stackLayout work on widgets built elsewhere;
 * stackLayout expects one made by stackOf.
 */
#include "app/MenuWidgets.hpp"

#include <QApplication>
#include <QColor>
#include <QFont>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPalette>
#include <QProgressBar>
#include <QStyle>
#include <QStyleOptionFocusRect>
#include <QStylePainter>
#include <QVBoxLayout>

#include "app/AccessibilityTree.hpp"
#include "app/SelectableText.hpp"

namespace quillbridge::menu_widgets {
namespace {

// A single Tab stop made of a busy progress bar and a secondary label, exposed as one progress
// bar. It paints nothing of its own except a focus frame while focused.
class BusyRow final : public QWidget {
public:
    BusyRow(const QString& text, QWidget* parent) : QWidget(parent) {
        setFocusPolicy(Qt::TabFocus);
        auto* row = new QHBoxLayout(this);
        // Room for the focus frame around the indicator and the text.
        row->setContentsMargins(2, 2, 2, 2);
        row->setSpacing(8);
        auto* spinner = new QProgressBar(this);
        // A 0..0 range makes the bar show its indeterminate busy animation instead of a value.
        spinner->setRange(0, 0);
        spinner->setTextVisible(false);
        spinner->setFixedSize(48, 10);
        // The inner bar is hidden from the accessibility tree; the row itself takes the
        // ProgressBar role below.
        AccessibilityTree::hide(spinner);
        row->addWidget(spinner, 0, Qt::AlignVCenter);
        row->addWidget(secondaryLabel(text, this), 1);
        AccessibilityTree::combine(this, QAccessible::ProgressBar);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        // The children paint themselves, so without focus there is nothing for the row to draw.
        if (!hasFocus()) {
            return;
        }
        QStylePainter painter(this);
        QStyleOptionFocusRect focus;
        focus.initFrom(this);
        painter.drawPrimitive(QStyle::PE_FrameFocusRect, focus);
    }
};

}  // namespace

// Unknown symbols give a null QIcon. Several names can share one standard icon, as the warning
// names do here.
QIcon symbolIcon(std::string_view symbol) {
    QStyle* style = QApplication::style();
    if (symbol == "exclamationmark.triangle.fill" || symbol == "video.badge.exclamationmark") {
        return style->standardIcon(QStyle::SP_MessageBoxWarning);
    }
    if (symbol == "exclamationmark.circle.fill") {
        return style->standardIcon(QStyle::SP_MessageBoxWarning);
    }
    if (symbol == "checkmark.circle.fill") {
        return style->standardIcon(QStyle::SP_DialogApplyButton);
    }
    if (symbol == "arrow.down.circle.fill") {
        return style->standardIcon(QStyle::SP_ArrowDown);
    }
    if (symbol == "arrow.clockwise.circle.fill" || symbol == "arrow.trianglehead.2.clockwise.rotate.90") {
        return style->standardIcon(QStyle::SP_BrowserReload);
    }
    if (symbol == "mic.badge.plus") {
        return style->standardIcon(QStyle::SP_MediaVolume);
    }
    if (symbol == "vision.pro") {
        // The headset, as the tray shows it while one is connected (the style has no such icon).
        return QIcon(QStringLiteral(":/quillbridge/icons/quillbridge-host-connected.svg"));
    }
    if (symbol == "info.circle") {
        return style->standardIcon(QStyle::SP_MessageBoxInformation);
    }
    return {};
}

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    AccessibilityTree::hide(line);
    return line;
}

// The holder adds 4 pixels above and below the line and is hidden along with it.
QWidget* paddedDivider(QWidget* parent) {
    auto* holder = new QWidget(parent);
    auto* layout = new QVBoxLayout(holder);
    layout->setContentsMargins(0, 4, 0, 4);
    layout->addWidget(divider(holder));
    AccessibilityTree::hide(holder);
    return holder;
}

QLabel* textLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    // Plain text keeps markup-like characters in the text from being rendered as rich text.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

QLabel* secondaryLabel(const QString& text, QWidget* parent) {
    auto* label = textLabel(text, parent);
    // The PlaceholderText role gives the dimmer colour that captionLabel and BusyRow's label
    // inherit.
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

QLabel* captionLabel(const QString& text, QWidget* parent) {
    auto* label = secondaryLabel(text, parent);
    QFont caption = label->font();
    // Captions use 85% of the label font, the same factor selectableCaption uses, so the two
    // match.
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    label->setFont(caption);
    return label;
}

SelectableText* selectableCaption(QWidget* parent) {
    auto* text = new SelectableText(parent);
    // The font and the colour of the captions around it (a text box reads its colour from the Text role).
    QFont caption = QApplication::font("QLabel");
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    text->setFont(caption);
    QPalette palette = text->palette();
    // Setting all three groups keeps the colour when the window is inactive or the widget is
    // disabled. The transparent Base lets the background show through.
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        palette.setColor(group, QPalette::Text, palette.color(group, QPalette::PlaceholderText));
        palette.setColor(group, QPalette::Base, Qt::transparent);
    }
    text->setPalette(palette);
    return text;
}

QLabel* headlineLabel(const QString& text, QWidget* parent) {
    auto* label = textLabel(text, parent);
    QFont headline = label->font();
    headline.setWeight(QFont::Bold);
    label->setFont(headline);
    return label;
}

QLabel* calloutLabel(const QString& text, QWidget* parent) {
    auto* label = textLabel(text, parent);
    QFont callout = label->font();
    callout.setPointSizeF(callout.pointSizeF() * 0.95);
    callout.setWeight(QFont::DemiBold);
    label->setFont(callout);
    return label;
}

// Sets a fixed colour on WindowText and makes WindowText the foreground role, which replaces the
// PlaceholderText role a secondaryLabel sets.
void makeRed(QLabel* label) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, QColor(0xd0, 0x2b, 0x2b));
    label->setPalette(palette);
    label->setForegroundRole(QPalette::WindowText);
}

QWidget* bannerTitle(std::string_view symbol, const QString& text, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    auto* icon = new QLabel(row);
    // An unknown symbol gives a null pixmap, so the icon label stays empty.
    icon->setPixmap(symbolIcon(symbol).pixmap(18, 18));
    // The symbol is decoration: a screen reader reads the headline.
    AccessibilityTree::hide(icon);
    layout->addWidget(icon, 0, Qt::AlignTop);
    auto* title = headlineLabel(text, row);
    QPalette palette = title->palette();
    // Only the headline gets this fixed colour; the icon keeps the style's own.
    palette.setColor(QPalette::WindowText, QColor(0xdd, 0x6b, 0x20));
    title->setPalette(palette);
    layout->addWidget(title, 1);
    return row;
}

QWidget* busyRow(const QString& text, QWidget* parent) {
    return new BusyRow(text, parent);
}

// Walks the focus chain from area until it returns to area. It focuses the first widget inside
// area, area included, that takes Tab focus and is visible and enabled, and returns false when
// none does. Widgets outside area on the chain are passed over.
bool focusFirstControl(QWidget* area, Qt::FocusReason reason) {
    QWidget* widget = area;
    do {
        if ((widget == area || area->isAncestorOf(widget)) && (widget->focusPolicy() & Qt::TabFocus) != 0 &&
            widget->isVisible() && widget->isEnabled()) {
            widget->setFocus(reason);
            return true;
        }
        widget = widget->nextInFocusChain();
    } while (widget != area);
    return false;
}

QWidget* stackOf(QWidget* parent, int spacing) {
    auto* widget = new QWidget(parent);
    auto* layout = new QVBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return widget;
}

QVBoxLayout* stackLayout(QWidget* widget) {
    // The static_cast holds only for a widget made by stackOf, whose layout is a QVBoxLayout.
    return static_cast<QVBoxLayout*>(widget->layout());
}

}  // namespace quillbridge::menu_widgets
