#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QRect>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

namespace zembra::test {

// What a program's windows show, read as a screen reader reads them: over the AT-SPI
// accessibility bus of the desktop session the program runs in. It asks that session's bus for
// the accessibility bus (org.a11y.Bus, which starts at-spi-bus-launcher), then walks every
// application the registry there knows. A Qt program exposes its widgets once that bus is up
// and QT_LINUX_ACCESSIBILITY_ALWAYS_ON is set (test::desktopEnvironment sets it).
//
// Only what a person sees counts: elements that are not visible, and everything inside them,
// are left out. Texts are the elements' accessible names: labels, buttons, check boxes, window
// and dialog titles, and the names widgets that paint their own text give themselves.
//
//   test::AccessibilityTree screen(receiverBus->address());
//   // The receiver's window is retitled "Zembra - " and the tenant's name by its first heartbeat.
//   ASSERT_TRUE(screen.waitForWindow(QStringLiteral("Zembra - ") + tenantName, 60s)) << screen.failure().toStdString();
//   EXPECT_TRUE(screen.waitForText(QStringLiteral("Online / in attesa"), 60s)) << screen.failure().toStdString();
//   const std::optional<QString> error = screen.waitForText(QRegularExpression(QStringLiteral("^HTTP 500")), 60s);
//   ASSERT_TRUE(screen.waitForWindow(QStringLiteral("File in arrivo"), 60s)) << screen.failure().toStdString();
//   EXPECT_TRUE(screen.press(QStringLiteral("Accetta"))) << screen.failure().toStdString();
//   EXPECT_TRUE(screen.waitForNoText(QStringLiteral("File in arrivo"), 20s)) << screen.failure().toStdString();
//   // The field whose buddy label reads "Nome:".
//   EXPECT_TRUE(screen.typeInto(QStringLiteral("Nome:"), name)) << screen.failure().toStdString();
//
// Link: tests/support (zembra_test_support) has it; programs get QT_LINUX_ACCESSIBILITY_ALWAYS_ON
// and their session's activation environment from test::desktopEnvironment (tests/e2e/e2e_programs).
//
// Every call runs the test's event loop while it waits for an answer, so servers of the test
// itself (a scripted backend) keep answering meanwhile.
class AccessibilityTree {
public:
    explicit AccessibilityTree(QString sessionBusAddress);
    ~AccessibilityTree();
    AccessibilityTree(const AccessibilityTree&) = delete;
    AccessibilityTree& operator=(const AccessibilityTree&) = delete;

    // Why the last wait or press failed, and what the screen showed then.
    const QString& failure() const { return _failure; }

    // Until a visible window (or dialog) with this title exists.
    bool waitForWindow(const QString& title, std::chrono::milliseconds limit);

    // The texts of every visible element now, windows first, each followed by what it holds.
    QStringList visibleTexts();

    // Until a visible text is exactly `text` (or matches `pattern`); the text seen, or none.
    bool waitForText(const QString& text, std::chrono::milliseconds limit);
    std::optional<QString> waitForText(const QRegularExpression& pattern, std::chrono::milliseconds limit);
    // Until no visible text is exactly `text` (or matches `pattern`).
    bool waitForNoText(const QString& text, std::chrono::milliseconds limit);
    bool waitForNoText(const QRegularExpression& pattern, std::chrono::milliseconds limit);

    // Presses the visible, enabled element named `text` (a button) through its "Press" action.
    bool press(const QString& text);

    // Where the visible, enabled element named `text` is on the screen (root window coordinates),
    // for a test's pointer to click it as a person would; none when there is no such element. With
    // `field`, only a text field counts (not the label it is named after).
    std::optional<QRect> extents(const QString& text, bool field = false);

    // Replaces the text of the visible field named `name` (a text field is named after the label
    // that is its buddy), as typing it would; no keyboard focus is needed.
    bool typeInto(const QString& name, const QString& text);

private:
    struct Element {
        QString service;
        QString path;
        QString name;
        QList<uint> states;
        std::vector<Element> children;

        bool has(uint state) const;
    };

    bool _connect();
    std::optional<QDBusMessage> _call(QDBusConnection& bus, const QDBusMessage& message);
    std::optional<QDBusMessage> _ask(const Element& element, const QString& interface, const QString& method,
                                     const QList<QVariant>& arguments = {});
    // Every application's visible windows with their visible contents; none when the bus does not answer.
    std::optional<std::vector<Element>> _windows();
    bool _read(Element& element);
    // The visible, enabled element named `name` that also has `state`; none (with the reason in
    // `failure()`) when there is none.
    std::optional<Element> _enabled(const QString& name, uint state, const QString& purpose);
    std::optional<QString> _visibleText(const QRegularExpression& pattern, bool& answered);
    const Element* _find(const std::vector<Element>& elements, const std::function<bool(const Element&)>& test) const;
    void _fail(const QString& why);

    QString _sessionBusAddress;
    QString _sessionName;
    QString _a11yName;
    std::optional<QDBusConnection> _a11y;
    QString _failure;
};

}  // namespace zembra::test
