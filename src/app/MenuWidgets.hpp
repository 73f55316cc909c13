#pragma once

#include <string_view>

#include <QString>
#include <Qt>

class QFrame;
class QIcon;
class QLabel;
class QVBoxLayout;
class QWidget;

namespace quillbridge {
class SelectableText;
}

namespace quillbridge::menu_widgets {

// The small pieces the host's menu and settings windows are built from. Text is always plain text: names come
// from the network and the system.

// The desktop's icon for a symbol name of the menu rules (empty for an unknown one).
QIcon symbolIcon(std::string_view symbol);
// Dividers are decoration, left out of the accessibility tree.
QFrame* divider(QWidget* parent);
// A divider with 4 pixels above and below.
QWidget* paddedDivider(QWidget* parent);
QLabel* textLabel(const QString& text, QWidget* parent);
QLabel* secondaryLabel(const QString& text, QWidget* parent);
QLabel* captionLabel(const QString& text, QWidget* parent);
// A caption that the user selects and copies, for advice that holds commands to paste into a terminal.
SelectableText* selectableCaption(QWidget* parent);
QLabel* headlineLabel(const QString& text, QWidget* parent);
QLabel* calloutLabel(const QString& text, QWidget* parent);
void makeRed(QLabel* label);
// An icon and a headline in orange, as the banners begin; assistive technology reads the headline alone.
QWidget* bannerTitle(std::string_view symbol, const QString& text, QWidget* parent);
// A small busy indicator and a secondary text in a row, read as one busy indicator named by the text. The Tab
// key stops there and it shows the focus frame while it has the keyboard: the menu keeps the keyboard there
// while the controls it was on are away.
QWidget* busyRow(const QString& text, QWidget* parent);
// Gives the keyboard focus to the first control in `area` (the area itself first) that the Tab key reaches
// and that is shown and enabled; false when there is none.
bool focusFirstControl(QWidget* area, Qt::FocusReason reason);
// A widget stacking its children vertically with no margins, and that stack's layout.
QWidget* stackOf(QWidget* parent, int spacing);
QVBoxLayout* stackLayout(QWidget* widget);

}  // namespace quillbridge::menu_widgets
