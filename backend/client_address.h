#pragma once

#include "backend/http_request.h"

#include <QHostAddress>
#include <QList>

namespace zembra::backend {

// The address a request comes from. Behind a reverse proxy every connection's peer is the proxy,
// so a proxy the backend is told to trust names the client in "X-Forwarded-For" (read first) or
// "Forwarded": only the last hop counts, the one that proxy added itself; earlier hops are the
// client's own word. From any other peer those headers are ignored.
class ClientAddress {
public:
    explicit ClientAddress(QList<QHostAddress> trustedProxies = {});

    bool isTrustedProxy(const QHostAddress& peer) const;
    // The client of `request`: the forwarded last hop from a trusted proxy, else the peer. A
    // trusted proxy's header without an address in its last hop leaves the proxy's own address.
    QHostAddress of(const HttpRequest& request) const;

private:
    QList<QHostAddress> _trustedProxies;
};

}  // namespace zembra::backend
