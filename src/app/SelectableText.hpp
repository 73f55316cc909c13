#pragma once

#include <vector>

#include <QString>
#include <QTextEdit>

class QMimeData;

namespace quillbridge {

// Read-only text that wraps to its width and that the user selects and copies: the mouse selects it, and so
// does the keyboard once the Tab key or a click brought it there (the Tab key leaves it too). Made for advice
// that holds commands to paste into a terminal: a line breaks only at a space, so a path, a unit name or an
// option ("--user") stays whole; a word wider than a whole line (a long path) breaks after a slash, and
// anywhere as a last resort, so nothing is cut off. What is copied (the clipboard, the selection that a
// middle click pastes, a drag) is the text as it was given, character for character. Its height follows its
// width. While the keyboard has it, the style's focus frame shows around it, as around the window's other
// elements (Fusion shows it only when the keyboard brought the focus). Assistive technology reads it as
// static text named by the text.
class SelectableText final : public QTextEdit {
public:
    explicit SelectableText(QWidget* parent = nullptr);

    // The text, plain; it replaces the selection.
    void setContent(const QString& text);
    const QString& content() const { return content_; }

    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    QMimeData* createMimeDataFromSelection() const override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    // The text as laid out on lines of the width: a word joiner (U+2060) at each place where a line could
    // break inside a word, but after the slashes where a word wider than the line is to break; for each of
    // its positions, the position in the content.
    struct Shown {
        QString text;
        std::vector<qsizetype> contentPositions;
    };
    Shown shownFor(int width) const;
    // Lays the content out again for the current width when the words kept whole change.
    void showContent();

    QString content_;
    Shown shown_;
};

}  // namespace quillbridge
