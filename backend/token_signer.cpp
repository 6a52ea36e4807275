/*
 * Builds and checks three-part tokens, header.claims.signature, each part in base64url without
 * padding. Signing and verifying share one HMAC-SHA256 over the first two encoded parts, so a
 * token passes only under the key that signed it. Malformed input comes back as nullopt, with
 * format errors from the JSON parser caught on the way.
 */
#include "backend/token_signer.h"

#include "backend/secret_tokens.h"
#include "platform/errors/errors.h"
#include "platform/json/json_read.h"

#include <QCryptographicHash>
#include <QList>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>

namespace zembra::backend {

namespace {

constexpr auto base64Url = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;

// HS256 wants a key at least as long as its digest.
constexpr int keyBytes = 32;

std::optional<QByteArray> decodeSegment(const QByteArray& segment)
{
    // Without the abort flag Qt skips characters outside the alphabet, so differing texts could
    // decode to the same bytes.
    auto decoded = QByteArray::fromBase64Encoding(segment, base64Url | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) {
        return std::nullopt;
    }
    return *decoded;
}

std::optional<Json> parseObject(const QByteArray& bytes)
{
    try {
        return json::parseObject(bytes);
    } catch (const FormatError&) {
        return std::nullopt;
    }
}

}  // namespace

TokenSigner::TokenSigner() : _key(keyBytes, Qt::Uninitialized)
{
    // The key's memory starts uninitialised, so this loop must reach every byte; bounded(256)
    // gives 0 to 255.
    for (char& byte : _key) {
        byte = char(QRandomGenerator::system()->bounded(256));
    }
}

QString TokenSigner::sign(const Json& claims) const
{
    static const Json header = {{"alg", "HS256"}, {"typ", "JWT"}};
    const std::string headerText = header.dump();
    const std::string claimsText = claims.dump();
    QByteArray input = QByteArray(headerText.data(), qsizetype(headerText.size())).toBase64(base64Url) + '.'
                       + QByteArray(claimsText.data(), qsizetype(claimsText.size())).toBase64(base64Url);
    return QString::fromLatin1(input + '.' + signature(input).toBase64(base64Url));
}

std::optional<Json> TokenSigner::verify(const QString& token) const
{
    const QByteArray raw = token.toLatin1();
    const QList<QByteArray> parts = raw.split('.');
    // An empty part would decode successfully to no bytes, so "a.b." is turned away here.
    if (parts.size() != 3 || parts[0].isEmpty() || parts[1].isEmpty() || parts[2].isEmpty()) {
        return std::nullopt;
    }
    auto headerBytes = decodeSegment(parts[0]);
    auto claimsBytes = decodeSegment(parts[1]);
    auto presented = decodeSegment(parts[2]);
    if (!headerBytes || !claimsBytes || !presented) {
        return std::nullopt;
    }
    auto header = parseObject(*headerBytes);
    // Only our own algorithm: a token that names "none" or another one is never trusted.
    if (!header || !header->contains("alg") || (*header)["alg"] != "HS256") {
        return std::nullopt;
    }
    // The MAC covers the encoded text as received, not re-serialised JSON, so key order and
    // spacing cannot alter the result.
    if (!SecretTokens::equal(signature(parts[0] + '.' + parts[1]), *presented)) {
        return std::nullopt;
    }
    // Claims are parsed only once the signature matches; signed bytes that are not a JSON object
    // still give nullopt.
    return parseObject(*claimsBytes);
}

QByteArray TokenSigner::signature(const QByteArray& signingInput) const
{
    return QMessageAuthenticationCode::hash(signingInput, _key, QCryptographicHash::Sha256);
}

}  // namespace zembra::backend
