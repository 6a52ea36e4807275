/*
 * Builds the JSON objects that carry input events and monitors, and reads monitors back from JSON.
 * Each event writes a "type" tag beside its own fields, so a receiver can tell the kinds apart
 * without a wrapper. Monitor reading and writing use the same six keys, so a change to one must be
 * made in the other.
 */
#include "app/services/link/zembra_link_types.h"

namespace zembra {

namespace {

int readInt(const Json& object, std::string_view key)
{
    return int(json::truncatedInteger(object, key, INT32_MIN, INT32_MAX).value_or(0));
}

QString flagText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

}  // namespace

Json MouseMoveEvent::toJson() const
{
    return Json{{"type", "MouseMove"}, {"x", x}, {"y", y}};
}

Json MouseDownEvent::toJson() const
{
    return Json{{"type", "MouseDown"}, {"button", button}, {"x", x}, {"y", y}};
}

Json MouseUpEvent::toJson() const
{
    return Json{{"type", "MouseUp"}, {"button", button}, {"x", x}, {"y", y}};
}

Json MouseWheelEvent::toJson() const
{
    // The wire key is "delta_y" although the member is deltaY; renaming the member must not change
    // the key.
    return Json{{"type", "MouseWheel"}, {"delta_y", deltaY}};
}

Json KeyDownEvent::toJson() const
{
    return Json{{"type", "KeyDown"}, {"key", key.toStdString()}};
}

Json KeyUpEvent::toJson() const
{
    return Json{{"type", "KeyUp"}, {"key", key.toStdString()}};
}

ScreenMonitor ScreenMonitor::fromJson(const Json& object)
{
    return ScreenMonitor{
        .index = readInt(object, "index"),
        .name = json::text(object, "name"),
        .width = readInt(object, "width"),
        .height = readInt(object, "height"),
        .left = readInt(object, "left"),
        .top = readInt(object, "top"),
    };
}

Json ScreenMonitor::toJson() const
{
    return Json{{"index", index}, {"name", name.toStdString()}, {"width", width},
                {"height", height}, {"left", left}, {"top", top}};
}

QString LinkServiceStatus::toString() const
{
    // Each arg() fills the lowest-numbered marker left, so the calls must stay in marker order:
    // "LinkServiceStatus(capturing: true, 1920x1080, elevated: false)".
    return QStringLiteral("LinkServiceStatus(capturing: %1, %2x%3, elevated: %4)")
        .arg(flagText(capturing))
        .arg(width)
        .arg(height)
        .arg(flagText(elevated));
}

}  // namespace zembra
