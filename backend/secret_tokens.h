#pragma once

#include <QByteArray>
#include <QString>

namespace zembra::backend {

// Random secrets, their stored form and their comparison, in one place so that no caller
// compares a secret with `==` or keeps one where a digest would do.
class SecretTokens {
public:
    // `bytes` random bytes from the system's secure source, base64url without padding.
    static QString random(int bytes = 32);
    // An identifier of `length` characters from A-Z, a-z and 0-9, from the secure source.
    static QString randomId(int length);
    // SHA-256 digest of the token's UTF-8 form: what the state keeps instead of the token.
    static QByteArray digest(const QString& token);
    // Constant-time equality of two byte strings (time depends on the lengths only).
    static bool equal(const QByteArray& a, const QByteArray& b);
    // Compares a presented token with a stored digest in constant time.
    static bool matchesDigest(const QString& presented, const QByteArray& storedDigest);
    // Compares two secrets in constant time by comparing their digests.
    static bool sameSecret(const QString& a, const QString& b);
};

}  // namespace zembra::backend
