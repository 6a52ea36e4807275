/*
 * Draws secrets from the system's random generator and compares them without stopping at the first
 * differing byte. Text secrets are compared through their SHA-256 digests, so both sides have 32
 * bytes whatever the length of the texts.
 */
#include "backend/secret_tokens.h"

#include <QCryptographicHash>
#include <QRandomGenerator>

namespace zembra::backend {

QString SecretTokens::random(int bytes)
{
    QByteArray raw(bytes, Qt::Uninitialized);
    for (char& byte : raw) {
        byte = char(QRandomGenerator::system()->bounded(256));
    }
    // The default 32 bytes give 43 characters: 44 in base64, less one padding sign.
    return QString::fromLatin1(raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QString SecretTokens::randomId(int length)
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    QString id;
    id.reserve(length);
    for (int i = 0; i < length; ++i) {
        // sizeof counts the literal's closing null, so the bound is 62 and the index runs from 0
        // to 61.
        id.append(QLatin1Char(alphabet[QRandomGenerator::system()->bounded(int(sizeof alphabet - 1))]));
    }
    return id;
}

QByteArray SecretTokens::digest(const QString& token)
{
    return QCryptographicHash::hash(token.toUtf8(), QCryptographicHash::Sha256);
}

bool SecretTokens::equal(const QByteArray& a, const QByteArray& b)
{
    if (a.size() != b.size()) {
        return false;
    }
    // Gathers the differing bits of every byte pair, so the loop runs to its end wherever they
    // differ: 0x41 against 0x43 leaves 0x02.
    unsigned char difference = 0;
    for (qsizetype i = 0; i < a.size(); ++i) {
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return difference == 0;
}

bool SecretTokens::matchesDigest(const QString& presented, const QByteArray& storedDigest)
{
    return !storedDigest.isEmpty() && equal(digest(presented), storedDigest);
}

bool SecretTokens::sameSecret(const QString& a, const QString& b)
{
    return equal(digest(a), digest(b));
}

}  // namespace zembra::backend
