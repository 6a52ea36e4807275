#include "app/services/cloud/zembra_trusted_device_identity.h"

#include <QRandomGenerator>
#include <array>

namespace zembra {

namespace {

constexpr int identifierBytes = 32;

}  // namespace

QString ZembraTrustedDeviceIdentity::generate()
{
    std::array<quint32, identifierBytes / sizeof(quint32)> words;
    QRandomGenerator::system()->fillRange(words.data(), qsizetype(words.size()));
    const QByteArray bytes(reinterpret_cast<const char*>(words.data()), identifierBytes);
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QCoro::Task<QString> ZembraTrustedDeviceIdentity::getDeviceId()
{
    co_return co_await getDeviceId(Preferences::instance());
}

// Reading, minting and storing happen with no suspension in between, so callers on the one event
// loop cannot interleave here: the first call stores its identifier before any other call reads.
// Keep it that way if the preferences ever become asynchronous (share one pending creation then).
QCoro::Task<QString> ZembraTrustedDeviceIdentity::getDeviceId(Preferences& preferences)
{
    if (std::optional<QString> stored = preferences.getString(preferenceKey); stored && !stored->isEmpty()) {
        co_return *stored;
    }
    QString identifier = generate();
    preferences.setString(preferenceKey, identifier);
    co_return identifier;
}

}  // namespace zembra
