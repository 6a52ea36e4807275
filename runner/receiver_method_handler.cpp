#include "runner/receiver_method_handler.h"

#include "runner/main_window.h"

#include <QUrl>
#include <limits>

namespace zembra {

namespace {

ChannelValue permissions(bool screen, bool input)
{
    return ChannelValue{{"screen", screen}, {"input", input}};
}

MethodResult permissionsAnswer(Desktop& desktop, bool screen, bool input)
{
    if ((screen && input) || !desktop.access->grantedInSettings()) {
        return MethodResult::success(permissions(screen, input));
    }
    QString anchor = screen ? QStringLiteral("Privacy_Accessibility") : QStringLiteral("Privacy_ScreenCapture");
    QUrl link(QStringLiteral("x-apple.systempreferences:com.apple.preference.security?") + anchor,
              QUrl::StrictMode);
    if (!link.isValid()) {
        return MethodResult::success(permissions(screen, input));
    }
    if (!desktop.links->open(link)) {
        return MethodResult::error(
            QStringLiteral("receiver_permission_settings"),
            QStringLiteral("Impossibile aprire le impostazioni di privacy. Apri Privacy e sicurezza nelle "
                           "Impostazioni di Sistema."));
    }
    return MethodResult::success(permissions(screen, input));
}

// Runs `request` unless `preflight` already grants, then hands the answer on while the window lives.
void ensureAccess(QPointer<MainWindow> window, bool (DesktopAccess::*preflight)(),
                  void (DesktopAccess::*request)(DesktopAccess::Answer), std::function<void(bool)> then)
{
    DesktopAccess& access = *window->desktop().access;
    if ((access.*preflight)()) {
        then(true);
        return;
    }
    (access.*request)([window, then = std::move(then)](bool granted) {
        if (window) {
            then(granted);
        }
    });
}

void requestReceiverPermissions(QPointer<MainWindow> window, const MethodChannel::Reply& reply)
{
    ensureAccess(window, &DesktopAccess::screenCapturePreflight, &DesktopAccess::requestScreenCapture,
                 [window, reply](bool screen) {
                     ensureAccess(window, &DesktopAccess::eventPostingPreflight, &DesktopAccess::requestEventPosting,
                                  [window, reply, screen](bool input) {
                                      reply(permissionsAnswer(window->desktop(), screen, input));
                                  });
                 });
}

// The status is read again after the attempt, so the reply tells what holds now. An item that is
// already enabled gives true without being registered again.
MethodResult registerLoginItem(LoginItem& item)
{
    if (item.status() == LoginItemStatus::notRegistered) {
        try {
            item.registerItem();
        } catch (const LoginItemError& error) {
            return MethodResult::error(QStringLiteral("login_item"), error.description());
        }
    }
    return MethodResult::success(item.status() == LoginItemStatus::enabled);
}

MethodResult serve(MainWindow& window, const MethodCall& call)
{
    const std::string& method = call.method;
    Desktop& desktop = window.desktop();
    if (method == "checkReceiverPermissions") {
        return MethodResult::success(
            permissions(desktop.access->screenCapturePreflight(), desktop.access->eventPostingPreflight()));
    }
    if (method == "mainDisplayId") {
        return MethodResult::success(std::int64_t(desktop.displays->mainDisplayId()));
    }
    if (method == "mainDisplayBounds") {
        // The rectangle the injector maps onto, so the host captures exactly the same pixels.
        const DisplayBounds bounds = desktop.displays->displayBounds(desktop.displays->mainDisplayId());
        return MethodResult::success(
            ChannelValue{{"x", bounds.x}, {"y", bounds.y}, {"width", bounds.width}, {"height", bounds.height}});
    }
    if (method == "enableRemoteInput") {
        return MethodResult::success(window.remoteInput().enable(displayIdArgument(call.arguments), true));
    }
    if (method == "enableAutomaticRemoteInput") {
        return MethodResult::success(window.remoteInput().enable(displayIdArgument(call.arguments), false));
    }
    if (method == "disableRemoteInput") {
        window.remoteInput().release();
        window.remoteInput().clearDisplay();
        return MethodResult::success(nullptr);
    }
    if (method == "sendRemoteInput") {
        const ChannelValue& event = call.arguments.is_object() ? call.arguments : ChannelValue::object();
        return MethodResult::success(window.remoteInput().send(event));
    }
    if (method == "registerLoginItem") {
        return registerLoginItem(*desktop.loginItem);
    }
    return MethodResult::notImplemented();
}

}  // namespace

std::optional<std::uint32_t> displayIdArgument(const ChannelValue& argument)
{
    constexpr std::uint64_t max = std::numeric_limits<std::uint32_t>::max();
    // Compared at 64 bits before narrowing: 4294967295 passes, while 4294967296 gives nullopt
    // instead of wrapping to 0.
    if (argument.is_number_unsigned()) {
        std::uint64_t value = argument.get<std::uint64_t>();
        return value <= max ? std::optional<std::uint32_t>(std::uint32_t(value)) : std::nullopt;
    }
    if (argument.is_number_integer()) {
        std::int64_t value = argument.get<std::int64_t>();
        return value >= 0 && std::uint64_t(value) <= max ? std::optional<std::uint32_t>(std::uint32_t(value))
                                                         : std::nullopt;
    }
    // Fractions, strings and null end here.
    return std::nullopt;
}

MethodChannel::CallHandler receiverMethodHandler(QPointer<MainWindow> window)
{
    return [window](const MethodCall& call, const MethodChannel::Reply& reply) {
        if (!window) {
            reply(MethodResult::error(QStringLiteral("window_closed")));
            return;
        }
        if (call.method == "requestScreenCapture") {
            ensureAccess(window, &DesktopAccess::screenCapturePreflight, &DesktopAccess::requestScreenCapture,
                         [reply](bool granted) { reply(MethodResult::success(granted)); });
            return;
        }
        if (call.method == "requestReceiverPermissions") {
            requestReceiverPermissions(window, reply);
            return;
        }
        reply(serve(*window, call));
    };
}

}  // namespace zembra
