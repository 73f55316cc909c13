/*
 * Implements the collapsible group: a checkable header button whose checked state is the expanded
 * state, and a content widget shown only while the header is checked. The header paints its own
 * arrow, hover panel and focus frame. It carries the title, icon and trailing labels, which let
 * mouse events pass through so a click on them reaches the header. Toggling shows or hides the
 * content, repaints the arrow and posts an accessibility state change flagged as expanded.
 */
#include "app/DisclosureGroup.hpp"

#include <QHBoxLayout>
#include <QStyleOption>
#include <QStylePainter>
#include <QVBoxLayout>

#include "app/AccessibilityTree.hpp"

namespace quillbridge {
namespace {

// Arrow geometry in pixels, shared by the painting code and the header's left margin.
constexpr int arrowSize = 10;
constexpr int arrowMargin = 4;

// The group's header: one checkable control that paints the arrow (and, when hovered or focused, its panel
// and focus frame) and lays out the title, the icon and the trailing text as labels that the pointer passes
// through.
class DisclosureHeader final : public QAbstractButton {
public:
    explicit DisclosureHeader(QWidget* parent) : QAbstractButton(parent) {
        setCheckable(true);
        setFocusPolicy(Qt::StrongFocus);
        setAttribute(Qt::WA_Hover);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        AccessibilityTree::combineAsDisclosure(this);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QStylePainter painter(this);
        QStyleOption option;
        option.initFrom(this);
        // The tool-button panel is painted only under the pointer of an enabled header, sunken
        // while pressed, so an idle header shows no background.
        if (underMouse() && isEnabled()) {
            option.state |= QStyle::State_MouseOver | QStyle::State_AutoRaise;
            if (isDown()) {
                option.state |= QStyle::State_Sunken;
            }
            painter.drawPrimitive(QStyle::PE_PanelButtonTool, option);
        }
        QStyleOption arrow = option;
        // The arrow is centred vertically: in a 24-pixel header it sits at x 4, y (24 − 10) / 2 =
        // 7, ten pixels square.
        arrow.rect = QRect(arrowMargin, (height() - arrowSize) / 2, arrowSize, arrowSize);
        painter.drawPrimitive(isChecked() ? QStyle::PE_IndicatorArrowDown : QStyle::PE_IndicatorArrowRight,
                              arrow);
        if (hasFocus()) {
            QStyleOptionFocusRect focus;
            focus.initFrom(this);
            focus.rect = rect().adjusted(1, 1, -1, -1);
            painter.drawPrimitive(QStyle::PE_FrameFocusRect, focus);
        }
    }
};

QLabel* passThroughLabel(QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    return label;
}

}  // namespace

DisclosureGroup::DisclosureGroup(const QString& title, QWidget* content, QWidget* parent)
    : QWidget(parent), toggle_(new DisclosureHeader(this)), content_(content) {
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);

    auto* header = new QHBoxLayout(toggle_);
    // A left margin of 4 + 10 + 6 = 20 starts the title six pixels past the arrow.
    header->setContentsMargins(arrowMargin + arrowSize + 6, 3, 3, 3);
    header->setSpacing(6);
    title_ = passThroughLabel(toggle_);
    title_->setTextFormat(Qt::PlainText);
    title_->setText(title);
    header->addWidget(title_);
    auto* icon = passThroughLabel(toggle_);
    icon->setObjectName(QStringLiteral("disclosure-icon"));
    icon->hide();
    header->addWidget(icon);
    header->addStretch(1);
    header->addSpacing(12);
    trailing_ = passThroughLabel(toggle_);
    trailing_->setTextFormat(Qt::PlainText);
    QFont caption = trailing_->font();
    // The caption is 85% of the label's font size; for example, 13 points becomes 11.05.
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    trailing_->setFont(caption);
    trailing_->setForegroundRole(QPalette::PlaceholderText);
    trailing_->hide();
    header->addWidget(trailing_);
    stack->addWidget(toggle_);

    // Reparenting makes the group own the content, which is why callers may pass a parentless
    // widget. The content then starts hidden to match the unchecked header.
    content_->setParent(this);
    content_->setContentsMargins(0, 6, 0, 0);
    stack->addWidget(content_);
    content_->hide();

    QObject::connect(toggle_, &QAbstractButton::toggled, this, [this](bool expanded) {
        content_->setVisible(expanded);
        toggle_->update();
        QAccessible::State changed;
        changed.expanded = true;
        QAccessibleStateChangeEvent event(toggle_, changed);
        QAccessible::updateAccessibility(&event);
    });
}

void DisclosureGroup::setExpanded(bool expanded) {
    toggle_->setChecked(expanded);
}

void DisclosureGroup::setIcon(const QIcon& icon) {
    // The icon label is not kept in a member, so it is found by its object name. A null icon hides
    // the label.
    auto* label = toggle_->findChild<QLabel*>(QStringLiteral("disclosure-icon"));
    label->setPixmap(icon.pixmap(16, 16));
    label->setVisible(!icon.isNull());
}

void DisclosureGroup::setTrailingText(const QString& text) {
    // When both the text and its visibility relative to the header already match, nothing changes
    // and no name-change event is posted. isVisibleTo keeps the check correct even while the whole
    // group is hidden.
    if (trailing_->text() == text && trailing_->isVisibleTo(toggle_) == !text.isEmpty()) {
        return;
    }
    trailing_->setText(text);
    trailing_->setVisible(!text.isEmpty());
    AccessibilityTree::nameChanged(toggle_);
}

void DisclosureGroup::setAccessibleValue(const QString& text) {
    AccessibilityTree::setValue(toggle_, text);
}

}  // namespace quillbridge
