/*
 * Reads and operates a program's windows over AT-SPI, the D-Bus protocol screen readers use. The
 * public calls take a fresh snapshot of the visible elements through _windows(), which connects on
 * first use, and then search it by accessible name; the waits repeat this until their limit.
 * Actions go through _enabled() to pick an element, then send a method call to the service and
 * path stored in it. Failed steps leave their reason in `_failure`, which outer steps quote in a
 * longer message.
 */
#include "tests/support/accessibility_tree.h"

#include "tests/support/run_task.h"

#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QUuid>

namespace zembra::test {

namespace {

using namespace std::chrono_literals;

const QString registryService = QStringLiteral("org.a11y.atspi.Registry");
const QString rootPath = QStringLiteral("/org/a11y/atspi/accessible/root");
const QString accessibleInterface = QStringLiteral("org.a11y.atspi.Accessible");

// AtspiStateType bits.
constexpr uint stateEditable = 7;
// Bit numbers, not masks: Element::has() turns them into a word and a bit.
constexpr uint stateEnabled = 8;
constexpr uint stateSensitive = 24;
constexpr uint stateVisible = 30;

// A loaded machine, or a program busy drawing, may be slow to answer; the bus launcher slower still.
constexpr std::chrono::milliseconds callLimit = 20s;
// Deeper than any window of ours: a guard against a tree that loops.
constexpr int maximumDepth = 64;

// Matches the whole text literally. Without the escaping, the parentheses in "Save (1)" would form
// a group and the pattern would match "Save 1" instead.
QRegularExpression exactly(const QString& text)
{
    return QRegularExpression(QRegularExpression::anchoredPattern(QRegularExpression::escape(text)));
}

// An a(so) of object references.
std::vector<std::pair<QString, QString>> references(const QDBusMessage& reply)
{
    std::vector<std::pair<QString, QString>> found;
    // An empty reply yields an empty list, so the caller sees an element without children, not an
    // error.
    if (reply.arguments().isEmpty()) {
        return found;
    }
    // The argument is a cursor over the reply: the begin and end calls must mirror the nesting, an
    // array of structures, and the fields must be read in their order on the wire.
    const auto argument = reply.arguments().first().value<QDBusArgument>();
    argument.beginArray();
    while (!argument.atEnd()) {
        QString service;
        QDBusObjectPath path;
        argument.beginStructure();
        argument >> service >> path;
        argument.endStructure();
        found.emplace_back(service, path.path());
    }
    argument.endArray();
    return found;
}

// The names of an a(sss) of actions (name, description, key binding).
QStringList actionNames(const QDBusMessage& reply)
{
    QStringList names;
    if (reply.arguments().isEmpty()) {
        return names;
    }
    const auto argument = reply.arguments().first().value<QDBusArgument>();
    argument.beginArray();
    while (!argument.atEnd()) {
        QString name, description, keys;
        argument.beginStructure();
        argument >> name >> description >> keys;
        argument.endStructure();
        // Unnamed actions are kept too, since press() uses a name's position in this list as the
        // action's index.
        names << name;
    }
    argument.endArray();
    return names;
}

// Appends names parent first, then the contents, and skips empty names while still descending
// below them. The parameter is `auto` because Element is a private type that a free function
// cannot name.
void collectTexts(const auto& elements, QStringList& texts)
{
    for (const auto& element : elements) {
        if (!element.name.isEmpty()) {
            texts << element.name;
        }
        collectTexts(element.children, texts);
    }
}

}  // namespace

// The states arrive as a bit set split into 32-bit words. State 30 is bit 30 of word 0, and state
// 39 would be bit 7 of word 1. A word the reply did not contain counts as not set.
bool AccessibilityTree::Element::has(uint state) const
{
    const qsizetype word = state / 32;
    return word < states.size() && (states[word] & (1u << (state % 32))) != 0;
}

// Only prepares names; the buses are contacted on first use. Qt keeps connections in a
// process-wide table by name, so the unique part keeps two trees from sharing one, which might
// belong to another session.
AccessibilityTree::AccessibilityTree(QString sessionBusAddress) : _sessionBusAddress(std::move(sessionBusAddress))
{
    const QString unique = QUuid::createUuid().toString(QUuid::WithoutBraces);
    _sessionName = QStringLiteral("accessibility-session-") + unique;
    _a11yName = QStringLiteral("accessibility-") + unique;
}

AccessibilityTree::~AccessibilityTree()
{
    // Removes the names from Qt's table. The accessibility connection itself stays open until
    // `_a11y`, which also refers to it, is destroyed after this body.
    QDBusConnection::disconnectFromBus(_a11yName);
    QDBusConnection::disconnectFromBus(_sessionName);
}

// Gets the accessibility bus in two steps: the session bus is asked for its address, then a second
// connection is made to that address. `_a11y` is set only once the second one is up.
bool AccessibilityTree::_connect()
{
    if (_a11y && _a11y->isConnected()) {
        return true;
    }
    QDBusConnection session = QDBusConnection::connectToBus(_sessionBusAddress, _sessionName);
    if (!session.isConnected()) {
        _fail(QStringLiteral("no session bus at ") + _sessionBusAddress + QStringLiteral(": ") + session.lastError().message());
        return false;
    }
    // Asking for the address starts the session's accessibility bus when it is not running yet.
    const std::optional<QDBusMessage> address = _call(
        session, QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                                                QStringLiteral("org.a11y.Bus"), QStringLiteral("GetAddress")));
    if (!address || address->arguments().isEmpty()) {
        // The new text is built from the old `_failure` before _fail() replaces it, so the reason
        // _call() gave is kept at the end.
        _fail(QStringLiteral("the session has no accessibility bus (at-spi2-core): ") + _failure);
        return false;
    }
    QDBusConnection a11y = QDBusConnection::connectToBus(address->arguments().first().toString(), _a11yName);
    if (!a11y.isConnected()) {
        _fail(QStringLiteral("cannot connect to the accessibility bus: ") + a11y.lastError().message());
        // Gives the name up again, so that a later attempt opens a new connection instead of being
        // handed this failed one.
        QDBusConnection::disconnectFromBus(_a11yName);
        return false;
    }
    _a11y = a11y;
    return true;
}

// Sends without blocking and waits in the event loop, so objects living in the test's own thread
// can go on working. An error reply and a missing reply both become nullopt, with the method's
// name in `_failure`.
std::optional<QDBusMessage> AccessibilityTree::_call(QDBusConnection& bus, const QDBusMessage& message)
{
    const QDBusPendingCall pending = bus.asyncCall(message, int(callLimit.count()));
    // The call itself times out after 20 s and then finishes with an error that says why. The wait
    // lasts 25 s so that this error normally arrives first.
    if (!waitUntil([&] { return pending.isFinished(); }, callLimit + 5s)) {
        _fail(message.member() + QStringLiteral(" got no answer"));
        return std::nullopt;
    }
    const QDBusMessage reply = pending.reply();
    if (reply.type() != QDBusMessage::ReplyMessage) {
        _fail(message.member() + QStringLiteral(" failed: ") + reply.errorMessage());
        return std::nullopt;
    }
    return reply;
}

// Dereferences `_a11y` unchecked, so _connect() must have succeeded before. _windows() sees to
// that, and the actions get their element from _enabled(), which goes through _windows().
std::optional<QDBusMessage> AccessibilityTree::_ask(const Element& element, const QString& interface, const QString& method,
                                                    const QList<QVariant>& arguments)
{
    QDBusMessage message = QDBusMessage::createMethodCall(element.service, element.path, interface, method);
    message.setArguments(arguments);
    return _call(*_a11y, message);
}

// Fills in name and states, or leaves both as they were and returns false if either answer is
// missing.
bool AccessibilityTree::_read(Element& element)
{
    const std::optional<QDBusMessage> name =
        _ask(element, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
             {accessibleInterface, QStringLiteral("Name")});
    const std::optional<QDBusMessage> states = _ask(element, accessibleInterface, QStringLiteral("GetState"));
    if (!name || !states || name->arguments().isEmpty() || states->arguments().isEmpty()) {
        return false;
    }
    // Properties.Get wraps its value in a variant, which has to be unwrapped; GetState returns its
    // array directly.
    element.name = name->arguments().first().value<QDBusVariant>().variant().toString();
    element.states = qdbus_cast<QList<uint>>(states->arguments().first());
    return true;
}

// Walks from the registry to the applications, their windows and the contents. No value means the
// bus or registry did not answer; an empty vector means it did, but no window is visible. The
// waits rely on this difference.
std::optional<std::vector<AccessibilityTree::Element>> AccessibilityTree::_windows()
{
    if (!_connect()) {
        return std::nullopt;
    }
    const Element registry{.service = registryService, .path = rootPath};
    const std::optional<QDBusMessage> applications = _ask(registry, accessibleInterface, QStringLiteral("GetChildren"));
    if (!applications) {
        return std::nullopt;
    }
    std::vector<Element> windows;
    // Depth first, each element's visible children below it.
    const std::function<bool(Element&, int)> fill = [&](Element& parent, int depth) {
        // Applications are depth 0 and windows depth 1. An element at depth 65 is still kept, but
        // its children are not asked for.
        if (depth > maximumDepth) {
            return true;
        }
        const std::optional<QDBusMessage> children = _ask(parent, accessibleInterface, QStringLiteral("GetChildren"));
        if (!children) {
            return false;
        }
        for (const auto& [service, path] : references(*children)) {
            Element child{.service = service, .path = path};
            // An element may go away while it is read: what is left of the screen still counts.
            if (_read(child) && child.has(stateVisible)) {
                // The child is filled before it is moved into its parent. A failed fill is ignored
                // on purpose: the child stays, with no children. An invisible child is never
                // descended into, which drops everything inside it.
                fill(child, depth + 1);
                parent.children.push_back(std::move(child));
            }
        }
        return true;
    };
    for (const auto& [service, path] : references(*applications)) {
        Element application{.service = service, .path = path};
        // A program that goes away while it is read has no windows.
        if (fill(application, 0)) {
            // Only the windows move up; the application elements are dropped, so their names never
            // turn up among the texts.
            std::move(application.children.begin(), application.children.end(), std::back_inserter(windows));
        }
    }
    return windows;
}

// Depth first, so a parent wins over its contents and an earlier sibling over a later one. The
// pointer leads into `elements` and is valid only as long as that vector.
const AccessibilityTree::Element* AccessibilityTree::_find(const std::vector<Element>& elements,
                                                           const std::function<bool(const Element&)>& test) const
{
    for (const Element& element : elements) {
        if (test(element)) {
            return &element;
        }
        if (const Element* found = _find(element.children, test)) {
            return found;
        }
    }
    return nullptr;
}

// One read without waiting. The list is empty both when nothing visible has a name and when the
// bus did not answer.
QStringList AccessibilityTree::visibleTexts()
{
    QStringList texts;
    if (const std::optional<std::vector<Element>> windows = _windows()) {
        collectTexts(*windows, texts);
    }
    return texts;
}

// Compares top-level elements only, and the title must be equal, not merely contain the text.
bool AccessibilityTree::waitForWindow(const QString& title, std::chrono::milliseconds limit)
{
    QStringList titles;
    const bool found = waitUntil(
        [&] {
            if (const std::optional<std::vector<Element>> windows = _windows()) {
                // Cleared only after a read that was answered, so the message lists the windows of
                // the last good snapshot even if the bus went silent later.
                titles.clear();
                for (const Element& window : *windows) {
                    if (window.name == title) {
                        return true;
                    }
                    titles << window.name;
                }
            }
            spin(200ms);
            return false;
        },
        limit);
    if (!found) {
        _fail(QStringLiteral("no window \"%1\"; windows: \"%2\"; %3").arg(title, titles.join(QStringLiteral("\", \"")), _failure));
    }
    return found;
}

// Takes one snapshot and returns the first text, in reading order, in which the pattern matches
// anywhere. `answered` tells "not on screen" from "could not look", which are both nullopt.
std::optional<QString> AccessibilityTree::_visibleText(const QRegularExpression& pattern, bool& answered)
{
    const std::optional<std::vector<Element>> windows = _windows();
    answered = windows.has_value();
    if (!windows) {
        return std::nullopt;
    }
    QStringList texts;
    collectTexts(*windows, texts);
    for (const QString& text : texts) {
        if (pattern.match(text).hasMatch()) {
            return text;
        }
    }
    _failure = QStringLiteral("the screen showed: \"") + texts.join(QStringLiteral("\", \"")) + QStringLiteral("\"");
    return std::nullopt;
}

bool AccessibilityTree::waitForText(const QString& text, std::chrono::milliseconds limit)
{
    return waitForText(exactly(text), limit).has_value();
}

std::optional<QString> AccessibilityTree::waitForText(const QRegularExpression& pattern, std::chrono::milliseconds limit)
{
    std::optional<QString> seen;
    waitUntil(
        [&] {
            // Not looked at here: a read without an answer is simply one more try that saw
            // nothing.
            bool answered = false;
            seen = _visibleText(pattern, answered);
            if (!seen) {
                spin(200ms);
            }
            return seen.has_value();
        },
        limit);
    if (!seen) {
        _fail(QStringLiteral("no text matching ") + pattern.pattern() + QStringLiteral("; ") + _failure);
    }
    return seen;
}

bool AccessibilityTree::waitForNoText(const QString& text, std::chrono::milliseconds limit)
{
    return waitForNoText(exactly(text), limit);
}

// Succeeds on the first answered snapshot without a match, so a text that has not appeared yet
// counts as gone. Wait for it to appear first if its disappearance is the point.
bool AccessibilityTree::waitForNoText(const QRegularExpression& pattern, std::chrono::milliseconds limit)
{
    std::optional<QString> seen;
    const bool gone = waitUntil(
        [&] {
            bool answered = false;
            seen = _visibleText(pattern, answered);
            // Without the check of `answered`, a bus that does not respond would pass for a text
            // that has vanished.
            if (answered && !seen) {
                return true;
            }
            spin(200ms);
            return false;
        },
        limit);
    if (!gone) {
        _fail(QStringLiteral("still shown: \"") + seen.value_or(QString()) + QStringLiteral("\"; ") + _failure);
    }
    return gone;
}

// Takes one snapshot, without waiting, and wants an exact name plus the enabled, sensitive and
// given states; visibility is already ensured by _windows(). `purpose` only completes the failure
// message.
std::optional<AccessibilityTree::Element> AccessibilityTree::_enabled(const QString& name, uint state, const QString& purpose)
{
    const std::optional<std::vector<Element>> windows = _windows();
    if (!windows) {
        return std::nullopt;
    }
    const Element* found = _find(*windows, [&](const Element& element) {
        return element.name == name && element.has(stateEnabled) && element.has(stateSensitive) && element.has(state);
    });
    if (!found) {
        QStringList texts;
        collectTexts(*windows, texts);
        // The three-argument arg() replaces the markers in one pass, so a "%2" within a text from
        // the screen is left as it is.
        _fail(QStringLiteral("nothing enabled named \"%1\" to %2; the screen showed: \"%3\"")
                  .arg(name, purpose, texts.join(QStringLiteral("\", \""))));
        return std::nullopt;
    }
    // Returns a copy, because the snapshot that `found` points into ends with this function.
    return *found;
}

bool AccessibilityTree::press(const QString& text)
{
    // stateEnabled is required by _enabled() anyway, so passing it adds no further condition.
    const std::optional<Element> button = _enabled(text, stateEnabled, QStringLiteral("press"));
    if (!button) {
        return false;
    }
    const QString actionInterface = QStringLiteral("org.a11y.atspi.Action");
    const std::optional<QDBusMessage> actions = _ask(*button, actionInterface, QStringLiteral("GetActions"));
    if (!actions) {
        return false;
    }
    const QStringList names = actionNames(*actions);
    const auto press = std::find_if(names.begin(), names.end(),
                                    [](const QString& name) { return name.compare(QStringLiteral("press"), Qt::CaseInsensitive) == 0; });
    if (press == names.end()) {
        _fail(QStringLiteral("\"%1\" cannot be pressed; its actions: %2").arg(text, names.join(QStringLiteral(", "))));
        return false;
    }
    // DoAction takes an index into the list GetActions returned. With the actions "SetFocus" and
    // "Press", the index sent is 1.
    const std::optional<QDBusMessage> done =
        _ask(*button, actionInterface, QStringLiteral("DoAction"), {int(press - names.begin())});
    // The call can succeed on the bus and still answer false, meaning the element did not perform
    // the action; both count as failure.
    if (!done || done->arguments().isEmpty() || !done->arguments().first().toBool()) {
        _fail(QStringLiteral("pressing \"%1\" did nothing; %2").arg(text, _failure));
        return false;
    }
    return true;
}

std::optional<QRect> AccessibilityTree::extents(const QString& text, bool field)
{
    // stateVisible adds no condition, as the snapshot holds only visible elements. stateEditable
    // passes over a label that has the same name as its field.
    const std::optional<Element> element = _enabled(text, field ? stateEditable : stateVisible, QStringLiteral("point at"));
    if (!element) {
        return std::nullopt;
    }
    // Coordinate type 0: the screen's.
    const std::optional<QDBusMessage> reply =
        _ask(*element, QStringLiteral("org.a11y.atspi.Component"), QStringLiteral("GetExtents"), {uint(0)});
    if (!reply || reply->arguments().isEmpty()) {
        return std::nullopt;
    }
    const QDBusArgument argument = reply->arguments().first().value<QDBusArgument>();
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    // The four numbers come as one structure in a single argument, so it has to be opened before
    // they can be read.
    argument.beginStructure();
    argument >> x >> y >> width >> height;
    argument.endStructure();
    // An empty rectangle has no point a pointer could click, so it is reported as a failure.
    if (width <= 0 || height <= 0) {
        _fail(QStringLiteral("\"%1\" has no extent on screen").arg(text));
        return std::nullopt;
    }
    return QRect(x, y, width, height);
}

// Sets the whole contents in one call instead of sending keys, so any previous text is replaced.
// As with press(), a reply of false counts as failure.
bool AccessibilityTree::typeInto(const QString& name, const QString& text)
{
    const std::optional<Element> field = _enabled(name, stateEditable, QStringLiteral("type into"));
    if (!field) {
        return false;
    }
    const std::optional<QDBusMessage> done =
        _ask(*field, QStringLiteral("org.a11y.atspi.EditableText"), QStringLiteral("SetTextContents"), {text});
    if (!done || done->arguments().isEmpty() || !done->arguments().first().toBool()) {
        _fail(QStringLiteral("\"%1\" took no text; %2").arg(name, _failure));
        return false;
    }
    return true;
}

// Keeps only the latest reason; callers that want the earlier one put it into `why`. A success
// does not clear it, and polls write to it as well, so read it only after a call that failed.
void AccessibilityTree::_fail(const QString& why)
{
    _failure = why;
}

}  // namespace zembra::test
