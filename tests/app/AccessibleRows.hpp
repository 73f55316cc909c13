// What assistive technology reads in a window, for the widget tests: the elements under an element as rows of
// role, name and value.
#pragma once

#include <ostream>
#include <vector>

#include <gtest/gtest.h>
#include <QAccessible>
#include <QString>

namespace quillbridge {

// What assistive technology reads under an element: each element that shows, depth first, as its role, name
// and value (the text read after the name: on AT-SPI the description); containers without a name are walked
// through. Every child on the way knows its parent and its place in it, as a screen reader walking up
// expects.
struct AccessibleRow {
    QAccessible::Role role;
    QString name;
    QString value;
    bool operator==(const AccessibleRow&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const AccessibleRow& row) {
    return out << "{0x" << std::hex << static_cast<int>(row.role) << std::dec << ", \""
               << row.name.toStdString() << "\", \"" << row.value.toStdString() << "\"}";
}

inline void collectAccessibleRows(QAccessibleInterface* element, std::vector<AccessibleRow>& rows) {
    for (int index = 0; index < element->childCount(); ++index) {
        QAccessibleInterface* child = element->child(index);
        EXPECT_NE(child, nullptr) << "child " << index << " of "
                                  << element->text(QAccessible::Name).toStdString();
        if (child == nullptr) {
            continue;
        }
        EXPECT_EQ(child->parent(), element) << child->text(QAccessible::Name).toStdString();
        EXPECT_EQ(element->indexOfChild(child), index) << child->text(QAccessible::Name).toStdString();
        if (child->state().invisible) {
            continue;
        }
        const QString name = child->text(QAccessible::Name);
        if (child->role() != QAccessible::Client || !name.isEmpty()) {
            rows.push_back({child->role(), name, child->text(QAccessible::Description)});
        }
        collectAccessibleRows(child, rows);
    }
}

inline std::vector<AccessibleRow> accessibleRows(QObject* object) {
    std::vector<AccessibleRow> rows;
    QAccessibleInterface* element = QAccessible::queryAccessibleInterface(object);
    EXPECT_NE(element, nullptr);
    if (element != nullptr) {
        collectAccessibleRows(element, rows);
    }
    return rows;
}

}  // namespace quillbridge
