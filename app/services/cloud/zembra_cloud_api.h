#pragma once

#include "app/services/cloud/backend_reply.h"
#include "platform/http/json_http_client.h"

#include <QString>
#include <chrono>
#include <cstdint>
#include <optional>
#include <qcoro6/qcoro/qcorotask.h>
#include <vector>

namespace zembra {

// One signal of a pull.
struct PulledSignalEvent {
    std::int64_t seq = 0;
    QString kind{};
    Json payload = Json::object();

    // Throws FormatError when "seq" (or "sequence") is neither a number nor missing/null.
    static PulledSignalEvent fromJson(const Json& object);
};

struct PullSignalsResponse {
    std::vector<PulledSignalEvent> events{};

    static PullSignalsResponse fromJson(const Json& reply);
};

// The receiver's normalised heartbeat reply, whichever heartbeat it came from.
struct HostHeartbeatResponse {
    QString hostId{};
    QString hostToken{};
    std::optional<QString> assignedSessionId{};
    QString displayName{};
    QString tenantId{};
    QString tenantName{};
    bool cloudAccessEnabled = false;
    bool shutdownRequested = false;
    bool chatHeartbeatSupported = false;
    QString chatGeneration{};
    std::int64_t chatLastOperatorSeq = 0;

    bool hasAssignedSession() const { return assignedSessionId && !assignedSessionId->isEmpty(); }

    // From the "/zembra_host_heartbeat" reply; throws FormatError when a non-empty
    // "assignedSessionId" is not a JSON string.
    static HostHeartbeatResponse fromHostHeartbeatJson(const Json& reply);
};

// One row of the operator's host list.
struct OnlineHost {
    QString deviceId{};
    QString displayName{};
    QString platform{};
    QString chatGeneration{};
    std::int64_t chatLastDeviceSeq = 0;
    bool online = false;
    bool busy = false;

    QString platformLabel() const;
};

struct ZembraCloudApiOptions {
    // The backend's origin; one trailing "/" is removed.
    QString baseUrl{};
};

// The session client: signalling envelope, TURN credentials, plain presence heartbeat, release.
// Keeps nothing between requests and never retries.
class ZembraCloudApi {
public:
    // Signalling runs every second; a push or pull that takes longer is stuck.
    static constexpr std::chrono::milliseconds signalLimit{10'000};
    // No backend call may hang a caller for ever.
    static constexpr std::chrono::milliseconds defaultLimit{30'000};

    // Uses the build setting ZEMBRA_API_BASE_URL.
    ZembraCloudApi();
    explicit ZembraCloudApi(ZembraCloudApiOptions options);

    const QString& baseUrl() const { return _baseUrl; }

    QCoro::Task<void> signalPush(QString kind, Json payload, QString role, QString sessionId, QString token);
    QCoro::Task<PullSignalsResponse> signalPull(QString role, QString sessionId, std::int64_t sinceSeq, QString token);
    // The ICE server objects, passed on unchanged to the ICE configuration.
    QCoro::Task<std::vector<Json>> sessionTurnIceServers(QString role, QString sessionId, QString token);
    QCoro::Task<HostHeartbeatResponse> hostHeartbeat(QString displayName, QString hostId, QString hostToken);
    QCoro::Task<void> releaseSession(QString role, QString sessionId, QString token);

private:
    QCoro::Task<Json> _postJson(QString path, Json body, std::chrono::milliseconds limit,
                                BackendReplyUse use = BackendReplyUse::result);

    JsonHttpClient _http;
    QString _baseUrl;
};

}  // namespace zembra
