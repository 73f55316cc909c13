#include "app/SelectableText.hpp"

#include <algorithm>
#include <cmath>

#include <QEvent>
#include <QFontMetricsF>
#include <QMimeData>
#include <QPainter>
#include <QResizeEvent>
#include <QStyle>
#include <QStyleOptionFocusRect>
#include <QTextBoundaryFinder>
#include <QTextCursor>
#include <QTextDocument>

#include "app/AccessibilityTree.hpp"

namespace quillbridge {
namespace {

// No line breaks on either side of it; it has no width and is not copied.
constexpr QChar wordJoiner(0x2060);

}  // namespace

SelectableText::SelectableText(QWidget* parent) : QTextEdit(parent) {
    // First: the setters below tell assistive technology of their changes, which makes its element for the
    // widget, once.
    AccessibilityTree::combine(this, QAccessible::StaticText);
    setReadOnly(true);
    setUndoRedoEnabled(false);
    setAcceptDrops(false);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // The Tab key and a click give it the keyboard for selecting; the Tab key leaves it again.
    setFocusPolicy(Qt::StrongFocus);
    setTabChangesFocus(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setLineWrapMode(QTextEdit::WidgetWidth);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    document()->setDocumentMargin(0);
    // Text on the window's background, as a label.
    viewport()->setAutoFillBackground(false);
    viewport()->setCursor(Qt::IBeamCursor);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void SelectableText::setContent(const QString& text) {
    if (text == content_ && !shown_.contentPositions.empty()) {
        return;
    }
    content_ = text;
    setAccessibleName(text);
    showContent();
    updateGeometry();
}

bool SelectableText::hasHeightForWidth() const {
    return true;
}

int SelectableText::heightForWidth(int width) const {
    QTextDocument layout;
    layout.setDefaultFont(document()->defaultFont());
    layout.setDocumentMargin(document()->documentMargin());
    layout.setDefaultTextOption(document()->defaultTextOption());
    layout.setPlainText(shownFor(width).text);
    layout.setTextWidth(width - 2 * frameWidth());
    return static_cast<int>(std::ceil(layout.size().height())) + 2 * frameWidth();
}

QSize SelectableText::sizeHint() const {
    const int width = fontMetrics().averageCharWidth() * 40;
    return {width, heightForWidth(width)};
}

QSize SelectableText::minimumSizeHint() const {
    // The width comes from the layout; the height from it through heightForWidth.
    return {0, fontMetrics().lineSpacing()};
}

QMimeData* SelectableText::createMimeDataFromSelection() const {
    auto* data = new QMimeData();
    const auto& positions = shown_.contentPositions;
    if (positions.empty()) {
        return data;
    }
    const QTextCursor cursor = textCursor();
    const auto contentPosition = [&positions](int shownPosition) {
        return positions[std::clamp<std::size_t>(static_cast<std::size_t>(std::max(shownPosition, 0)), 0,
                                                 positions.size() - 1)];
    };
    const qsizetype start = contentPosition(cursor.selectionStart());
    const qsizetype end = contentPosition(cursor.selectionEnd());
    data->setText(content_.mid(start, end - start));
    return data;
}

void SelectableText::resizeEvent(QResizeEvent* event) {
    if (event->size().width() != event->oldSize().width()) {
        showContent();
    }
    QTextEdit::resizeEvent(event);
}

void SelectableText::changeEvent(QEvent* event) {
    QTextEdit::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        showContent();
        updateGeometry();
    }
}

void SelectableText::paintEvent(QPaintEvent* event) {
    if (hasFocus()) {
        // Under the text, which stays readable over the frame's tint.
        QStyleOptionFocusRect option;
        option.initFrom(this);
        option.rect = viewport()->rect();
        option.backgroundColor = palette().color(QPalette::Window);
        QPainter painter(viewport());
        style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, &painter, this);
    }
    QTextEdit::paintEvent(event);
}

void SelectableText::focusInEvent(QFocusEvent* event) {
    QTextEdit::focusInEvent(event);
    viewport()->update();
}

void SelectableText::focusOutEvent(QFocusEvent* event) {
    QTextEdit::focusOutEvent(event);
    viewport()->update();
}

SelectableText::Shown SelectableText::shownFor(int width) const {
    const qreal lineWidth = width - 2 * frameWidth() - 2 * document()->documentMargin();
    const QFontMetricsF metrics(document()->defaultFont());
    const auto fits = [&](qsizetype from, qsizetype to) {
        return metrics.horizontalAdvance(content_.mid(from, to - from)) <= lineWidth;
    };
    const qsizetype size = content_.size();
    // Where the text layout may break a line: before the positions the line boundaries name. Of those inside
    // words, only the ones chosen below stay.
    std::vector<bool> breaksBefore(static_cast<std::size_t>(size) + 1, false);
    QTextBoundaryFinder finder(QTextBoundaryFinder::Line, content_);
    for (qsizetype at = finder.toNextBoundary(); at != -1; at = finder.toNextBoundary()) {
        breaksBefore[static_cast<std::size_t>(at)] = true;
    }
    std::vector<bool> keptBreaks(static_cast<std::size_t>(size) + 1, false);
    for (qsizetype start = 0; start < size;) {
        if (content_.at(start).isSpace()) {
            ++start;
            continue;
        }
        qsizetype end = start;
        while (end < size && !content_.at(end).isSpace()) {
            ++end;
        }
        if (!fits(start, end)) {
            // A word wider than a line (a long path) breaks after slashes: as few as fill each line from the
            // word's start. A piece that does not fit between two slashes breaks anywhere.
            std::vector<qsizetype> slashes;
            for (qsizetype at = start + 1; at < end; ++at) {
                if (breaksBefore[static_cast<std::size_t>(at)] && content_.at(at - 1) == u'/') {
                    slashes.push_back(at);
                }
            }
            slashes.push_back(end);
            qsizetype lineStart = start;
            qsizetype lastFitting = -1;
            for (std::size_t index = 0; index < slashes.size();) {
                const qsizetype at = slashes[index];
                if (fits(lineStart, at)) {
                    lastFitting = at;
                    ++index;
                } else if (lastFitting > lineStart) {
                    keptBreaks[static_cast<std::size_t>(lastFitting)] = true;
                    lineStart = lastFitting;
                } else {
                    keptBreaks[static_cast<std::size_t>(at)] = true;
                    lineStart = at;
                    ++index;
                }
            }
        }
        start = end;
    }
    Shown shown;
    shown.text.reserve(size + size / 4);
    shown.contentPositions.reserve(static_cast<std::size_t>(size + size / 4) + 1);
    for (qsizetype at = 0; at < size; ++at) {
        if (at > 0 && breaksBefore[static_cast<std::size_t>(at)] &&
            !keptBreaks[static_cast<std::size_t>(at)] && !content_.at(at - 1).isSpace() &&
            !content_.at(at).isSpace()) {
            shown.text += wordJoiner;
            shown.contentPositions.push_back(at);
        }
        shown.text += content_.at(at);
        shown.contentPositions.push_back(at);
    }
    shown.contentPositions.push_back(size);
    return shown;
}

void SelectableText::showContent() {
    Shown shown = shownFor(width());
    if (shown.text == shown_.text && shown.contentPositions == shown_.contentPositions) {
        return;
    }
    shown_ = std::move(shown);
    setPlainText(shown_.text);
}

}  // namespace quillbridge
