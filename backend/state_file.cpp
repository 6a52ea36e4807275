/*
 * Turns the JSON state file into a StateSnapshot. read() tells a missing file (nullopt) from one
 * that cannot be used (an exception), checks the version and hands the document to fromJson(). The
 * small readers it relies on treat a missing key and a value of the wrong type alike, giving an
 * empty or zero value, and fromJson() then drops entries that lack what identifies them.
 */
#include "backend/state_file.h"

#include "platform/errors/errors.h"
#include "platform/json/json_read.h"

#include <QFile>
#include <stdexcept>

namespace zembra::backend {

namespace {

// Kept in the file so that an older or newer layout is refused instead of misread.
constexpr int stateVersion = 1;

// The file nests five levels; its objects have a dozen keys.
constexpr json::ParseLimits stateLimits{.maxDepth = 16, .maxKeys = 100};

QString textOf(const Json& object, const char* key)
{
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

// Only JSON integers count: 3.0 and "3" both give 0. A document without a version therefore reads
// as version 0 and is refused.
std::int64_t integerOf(const Json& object, const char* key)
{
    auto it = object.find(key);
    return it != object.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

bool flagOf(const Json& object, const char* key)
{
    auto it = object.find(key);
    // Only the JSON value true counts; 1 and "true" read as false.
    return it != object.end() && *it == Json(true);
}

QByteArray digestOf(const Json& object, const char* key)
{
    return QByteArray::fromHex(textOf(object, key).toLatin1());
}

const Json& listOf(const Json& object, const char* key)
{
    // Static, because a reference is returned. The other result points into `object`, which must
    // outlive the loop over it.
    static const Json empty = Json::array();
    auto it = object.find(key);
    return it != object.end() && it->is_array() ? *it : empty;
}

StateSnapshot fromJson(const Json& document)
{
    StateSnapshot snapshot;
    for (const Json& entry : listOf(document, "devices")) {
        if (!entry.is_object()) {
            continue;
        }
        DeviceRecord device;
        device.id = textOf(entry, "id");
        device.tokenDigest = digestOf(entry, "tokenDigest");
        device.tenantId = textOf(entry, "tenantId");
        device.packageId = textOf(entry, "packageId");
        device.ownerUid = textOf(entry, "ownerUid");
        device.installationDigest = digestOf(entry, "installationDigest");
        device.displayName = textOf(entry, "displayName");
        device.appVersion = textOf(entry, "appVersion");
        device.deviceKind = textOf(entry, "deviceKind");
        device.platform = textOf(entry, "platform");
        device.lastSeenMs = integerOf(entry, "lastSeenMs");
        device.queueHidden = flagOf(entry, "queueHidden");
        static const Json noChat = Json::object();
        auto chatEntry = entry.find("chat");
        const Json& chat = chatEntry != entry.end() && chatEntry->is_object() ? *chatEntry : noChat;
        device.chat.generation = textOf(chat, "generation");
        device.chat.open = flagOf(chat, "open");
        device.chat.lastDeviceSeq = integerOf(chat, "lastDeviceSeq");
        device.chat.lastOperatorSeq = integerOf(chat, "lastOperatorSeq");
        // A device needs an id and either a token digest or an owner. The check stands before the
        // lookup in `messages`, which would create an entry for a skipped device.
        if (device.id.isEmpty() || (device.tokenDigest.isEmpty() && device.ownerUid.isEmpty())) {
            continue;
        }
        std::vector<ChatMessage>& messages = snapshot.messages[device.id];
        for (const Json& message : listOf(chat, "messages")) {
            // A skipped entry does not use up a number: the next one still takes size() + 1.
            if (!message.is_object()) {
                continue;
            }
            // Numbered from 1 without gaps, as they were written.
            messages.push_back({.sequence = std::int64_t(messages.size()) + 1,
                                .senderRole = textOf(message, "senderRole"),
                                .text = textOf(message, "text"),
                                .createdAtMs = integerOf(message, "createdAtMs")});
        }
        snapshot.devices.push_back(std::move(device));
    }
    for (const Json& entry : listOf(document, "refreshTokens")) {
        if (!entry.is_object()) {
            continue;
        }
        const QByteArray digest = digestOf(entry, "digest");
        RefreshTokenRecord token{.uid = textOf(entry, "uid"),
                                 .issued = integerOf(entry, "issued"),
                                 .issuedAtMs = integerOf(entry, "issuedAtMs"),
                                 .binding = digestOf(entry, "binding")};
        // The digest is the map key, so a digest listed twice keeps the later token.
        if (!digest.isEmpty() && !token.uid.isEmpty()) {
            snapshot.refreshTokens[digest] = std::move(token);
        }
    }
    return snapshot;
}

}  // namespace

StateFile::StateFile(QString path) : _path(std::move(path)) {}

std::optional<StateSnapshot> StateFile::read() const
{
    // An existing file that cannot be opened must not look like a missing one, so only these two
    // cases give nullopt.
    if (_path.isEmpty() || !QFile::exists(_path)) {
        return std::nullopt;
    }
    QFile file(_path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw std::runtime_error(("cannot read state " + _path + ": " + file.errorString()).toStdString());
    }
    Json document;
    try {
        // After a parse failure `document` is still null, so the check below reports it like a
        // file with the wrong version.
        document = json::parseObject(file.readAll(), stateLimits);
    } catch (const FormatError&) {
    }
    if (!document.is_object() || integerOf(document, "version") != stateVersion) {
        throw std::runtime_error(("state file " + _path + " is not a state of this backend").toStdString());
    }
    return fromJson(document);
}

}  // namespace zembra::backend
