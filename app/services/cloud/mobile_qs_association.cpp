/*
 * Converts a mobile pairing to and from a flat JSON object. Writing and reading use the same five
 * keys, so a key changed on one side must change on the other.
 */
#include "app/services/cloud/mobile_qs_association.h"

#include "platform/errors/errors.h"

namespace zembra {

namespace {

// Unlike the lenient reply readers, a missing key or a value that is not a string throws, naming
// the key. An empty string is accepted.
QString requiredText(const Json& value, const char* key)
{
    const auto found = value.find(key);
    if (found == value.end() || !found->is_string()) {
        throw FormatError(QStringLiteral("associazione mobile: \"%1\" non è un testo").arg(QLatin1String(key)));
    }
    return QString::fromStdString(found->get<std::string>());
}

}  // namespace

Json MobileQsAssociation::toJson() const
{
    return Json{
        {"deviceId", identity.deviceId.toStdString()},
        {"deviceToken", identity.deviceToken.toStdString()},
        {"tenantId", tenantId.toStdString()},
        {"tenantName", tenantName.toStdString()},
        {"displayName", displayName.toStdString()},
    };
}

MobileQsAssociation MobileQsAssociation::fromJson(const Json& value)
{
    if (!value.is_object()) {
        throw FormatError(QStringLiteral("associazione mobile: non è un oggetto JSON"));
    }
    // The initialisers run in order, so the first bad key is the one reported: with "deviceId" and
    // "tenantId" both missing, the error names "deviceId".
    return MobileQsAssociation{
        .identity = {.deviceId = requiredText(value, "deviceId"), .deviceToken = requiredText(value, "deviceToken")},
        .tenantId = requiredText(value, "tenantId"),
        .tenantName = requiredText(value, "tenantName"),
        .displayName = requiredText(value, "displayName"),
    };
}

}  // namespace zembra
