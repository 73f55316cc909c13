#pragma once

#include <QAccessible>
#include <QString>

class QAbstractButton;
class QWidget;

namespace quillbridge {

// What assistive technology (AT-SPI on Linux) reads of the host's windows beyond what Qt tells by itself:
// widgets left out of the tree (decorative icons, the code boxes behind the PIN field), rows read as one
// element, and the value read after an element's name. Qt's own interfaces serve everything else; the host's
// plain containers get one that leaves the hidden children out, and a top-level container is read as a
// window. Main thread only.
class AccessibilityTree {
public:
    // Puts the host's interfaces in place, once, after the application object's own (each function below does
    // it too).
    static void install();

    // Leaves the widget and everything under it out of the tree.
    static void hide(QWidget* widget);
    static bool isHidden(const QWidget* widget);

    // Reads the widget as one element of the role: its name is the names of the elements under it that are
    // shown, in order, joined with ", "; nothing under it is an element of its own.
    static void combine(QWidget* widget, QAccessible::Role role);
    // The same for the header of a group that expands and collapses: a button, expandable, expanded while
    // checked, pressed to toggle it.
    static void combineAsDisclosure(QAbstractButton* header);
    // Whether the widget is read as one element.
    static bool isCombined(const QWidget* widget);

    // The value read after the element's name: on AT-SPI its description, which screen readers speak after
    // the name and the role. Tells assistive technology when it changes.
    static void setValue(QWidget* widget, const QString& value);
    // Tells assistive technology that a combined element's name changed (a text under it changed).
    static void nameChanged(QWidget* widget);
};

}  // namespace quillbridge
