#include "backend/client_address.h"

#include <optional>

namespace zembra::backend {

namespace {

// IPv4 peers of a dual-stack socket come as ::ffff:a.b.c.d; counted as the same client as a.b.c.d.
QHostAddress plain(const QHostAddress& address)
{
    bool mapped = false;
    const quint32 v4 = address.toIPv4Address(&mapped);
    return mapped && address.protocol() == QAbstractSocket::IPv6Protocol ? QHostAddress(v4) : address;
}

// All values of a header that may be sent more than once, as one comma-separated list.
QByteArray joined(const HttpRequest& request, QByteArrayView name)
{
    QByteArray all;
    for (const auto& [key, value] : request.headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) {
            all += (all.isEmpty() ? "" : ",") + value;
        }
    }
    return all;
}

QByteArray lastHop(const QByteArray& list)
{
    const qsizetype comma = list.lastIndexOf(',');
    return list.mid(comma + 1).trimmed();
}

// "192.0.2.1", "192.0.2.1:4711", "2001:db8::1" or "[2001:db8::1]:4711"; "unknown" and
// obfuscated names are no address.
std::optional<QHostAddress> nodeAddress(QByteArray node)
{
    if (node.startsWith('[')) {
        const qsizetype end = node.indexOf(']');
        if (end < 0) {
            return std::nullopt;
        }
        node = node.mid(1, end - 1);
    } else if (node.count(':') == 1) {
        node.truncate(node.indexOf(':'));
    }
    const QHostAddress address(QString::fromLatin1(node));
    if (address.isNull() || !address.scopeId().isEmpty()) {
        return std::nullopt;
    }
    return plain(address);
}

// The "for" parameter of the last element of a "Forwarded" header: for="[2001:db8::1]:80";by=...
std::optional<QHostAddress> forwardedFor(const QByteArray& header)
{
    for (QByteArray pair : lastHop(header).split(';')) {
        pair = pair.trimmed();
        const qsizetype equals = pair.indexOf('=');
        if (equals < 0 || pair.left(equals).trimmed().compare("for", Qt::CaseInsensitive) != 0) {
            continue;
        }
        QByteArray value = pair.mid(equals + 1).trimmed();
        if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"')) {
            value = value.mid(1, value.size() - 2);
        }
        return nodeAddress(value);
    }
    return std::nullopt;
}

}  // namespace

ClientAddress::ClientAddress(QList<QHostAddress> trustedProxies)
{
    for (const QHostAddress& proxy : trustedProxies) {
        _trustedProxies.append(plain(proxy));
    }
}

bool ClientAddress::isTrustedProxy(const QHostAddress& peer) const
{
    return _trustedProxies.contains(plain(peer));
}

QHostAddress ClientAddress::of(const HttpRequest& request) const
{
    const QHostAddress peer = plain(request.peer);
    if (!isTrustedProxy(peer)) {
        return peer;
    }
    std::optional<QHostAddress> client;
    if (const QByteArray forwardedList = joined(request, "x-forwarded-for"); !forwardedList.isEmpty()) {
        client = nodeAddress(lastHop(forwardedList));
    } else if (const QByteArray forwarded = joined(request, "forwarded"); !forwarded.isEmpty()) {
        client = forwardedFor(forwarded);
    }
    return client.value_or(peer);
}

}  // namespace zembra::backend
