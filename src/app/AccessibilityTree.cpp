#include "app/AccessibilityTree.hpp"

#include <QAbstractButton>
#include <QAccessibleWidget>
#include <QFocusFrame>
#include <QMenu>
#include <QVariant>
#include <QWidget>

namespace quillbridge {
namespace {

// How a widget is read, kept on the widget itself.
constexpr const char* readingProperty = "quillbridgeAccessibleReading";
constexpr const char* roleProperty = "quillbridgeAccessibleRole";
constexpr const char* hiddenReading = "hidden";
constexpr const char* combinedReading = "combined";
constexpr const char* disclosureReading = "disclosure";

QString readingOf(const QWidget* widget) {
    return widget->property(readingProperty).toString();
}

// The widgets under `widget` that are elements of their own, as Qt's widget interface lists them, less the
// hidden ones.
QList<QWidget*> elementChildren(const QWidget* widget) {
    QList<QWidget*> children;
    for (QObject* object : widget->children()) {
        auto* child = qobject_cast<QWidget*>(object);
        if (child == nullptr || child->isWindow() || qobject_cast<QFocusFrame*>(child) != nullptr ||
            qobject_cast<QMenu*>(child) != nullptr || AccessibilityTree::isHidden(child)) {
            continue;
        }
        const QString name = child->objectName();
        if (name == QLatin1String("qt_rubberband") || name == QLatin1String("qt_qmainwindowextension") ||
            name == QLatin1String("qt_spinbox_lineedit")) {
            continue;
        }
        children.append(child);
    }
    return children;
}

// A plain container (and a window made of one): Qt's widget interface without the hidden children, read as a
// window when it is one.
class ContainerElement final : public QAccessibleWidget {
public:
    explicit ContainerElement(QWidget* widget) : QAccessibleWidget(widget) {}

    QAccessible::Role role() const override {
        return widget()->isWindow() ? QAccessible::Window : QAccessible::Client;
    }
    int childCount() const override { return static_cast<int>(elementChildren(widget()).size()); }
    QAccessibleInterface* child(int index) const override {
        const auto children = elementChildren(widget());
        return index >= 0 && index < children.size()
                   ? QAccessible::queryAccessibleInterface(children.at(index))
                   : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        if (child == nullptr) {
            return -1;
        }
        return static_cast<int>(elementChildren(widget()).indexOf(qobject_cast<QWidget*>(child->object())));
    }
};

// The names of the shown elements under `widget`, in order; a container without a name of its own gives
// those under it.
void collectNames(const QWidget* combined, const QWidget* widget, QStringList& names) {
    for (QWidget* child : elementChildren(widget)) {
        if (!child->isVisibleTo(combined)) {
            continue;
        }
        QAccessibleInterface* element = QAccessible::queryAccessibleInterface(child);
        const QString name = element != nullptr ? element->text(QAccessible::Name).trimmed() : QString();
        if (!name.isEmpty()) {
            names.append(name);
        } else {
            collectNames(combined, child, names);
        }
    }
}

// A row read as one element: the names under it joined, no children; a disclosure header is also expandable
// and pressed to toggle.
class CombinedElement final : public QAccessibleWidget {
public:
    explicit CombinedElement(QWidget* widget)
        : QAccessibleWidget(widget, static_cast<QAccessible::Role>(widget->property(roleProperty).toInt())) {}

    int childCount() const override { return 0; }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }

    QString text(QAccessible::Text kind) const override {
        if (kind != QAccessible::Name || !widget()->accessibleName().isEmpty()) {
            return QAccessibleWidget::text(kind);
        }
        QStringList names;
        collectNames(widget(), widget(), names);
        return names.join(QStringLiteral(", "));
    }

    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        if (auto* header = disclosureHeader()) {
            state.expandable = true;
            state.expanded = header->isChecked();
        }
        return state;
    }

    QStringList actionNames() const override {
        QStringList names = QAccessibleWidget::actionNames();
        if (disclosureHeader() != nullptr && widget()->isEnabled()) {
            names.prepend(pressAction());
        }
        return names;
    }
    void doAction(const QString& action) override {
        if (auto* header = disclosureHeader(); header != nullptr && action == pressAction()) {
            if (header->isEnabled()) {
                header->click();
            }
            return;
        }
        QAccessibleWidget::doAction(action);
    }

private:
    QAbstractButton* disclosureHeader() const {
        return readingOf(widget()) == QLatin1String(disclosureReading)
                   ? qobject_cast<QAbstractButton*>(widget())
                   : nullptr;
    }
};

QAccessibleInterface* makeElement(const QString& className, QObject* object) {
    if (object == nullptr || !object->isWidgetType()) {
        return nullptr;
    }
    auto* widget = static_cast<QWidget*>(object);
    if (AccessibilityTree::isCombined(widget)) {
        return new CombinedElement(widget);
    }
    if (className == QLatin1String("QWidget")) {
        return new ContainerElement(widget);
    }
    return nullptr;
}

}  // namespace

void AccessibilityTree::install() {
    // Factories installed later are asked first: this one goes in after the application object's own.
    static const bool installed = [] {
        QAccessible::installFactory(&makeElement);
        return true;
    }();
    (void)installed;
}

void AccessibilityTree::hide(QWidget* widget) {
    install();
    widget->setProperty(readingProperty, QString::fromLatin1(hiddenReading));
}

bool AccessibilityTree::isHidden(const QWidget* widget) {
    return readingOf(widget) == QLatin1String(hiddenReading);
}

void AccessibilityTree::combine(QWidget* widget, QAccessible::Role role) {
    install();
    widget->setProperty(readingProperty, QString::fromLatin1(combinedReading));
    widget->setProperty(roleProperty, static_cast<int>(role));
}

void AccessibilityTree::combineAsDisclosure(QAbstractButton* header) {
    install();
    header->setProperty(readingProperty, QString::fromLatin1(disclosureReading));
    header->setProperty(roleProperty, static_cast<int>(QAccessible::Button));
}

bool AccessibilityTree::isCombined(const QWidget* widget) {
    const QString reading = readingOf(widget);
    return reading == QLatin1String(combinedReading) || reading == QLatin1String(disclosureReading);
}

void AccessibilityTree::setValue(QWidget* widget, const QString& value) {
    // QWidget tells assistive technology of each change itself; an unchanged value is not told again.
    if (widget->accessibleDescription() != value) {
        widget->setAccessibleDescription(value);
    }
}

void AccessibilityTree::nameChanged(QWidget* widget) {
    QAccessibleEvent event(widget, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&event);
}

}  // namespace quillbridge
