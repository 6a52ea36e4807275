#include "app/services/session/protocol/remote_control_ice.h"

#include "app/config/build_settings.h"
#include "app/services/diagnostics/zembra_diagnostics.h"
#include "platform/errors/errors.h"

#include <QHash>
#include <QRegularExpression>
#include <QSet>

namespace zembra {

const std::array<const char*, 2> kPublicStunUrls{"stun:stun.l.google.com:19302", "stun:stun1.l.google.com:19302"};

QStringList configuredStunUrls()
{
    return QString::fromUtf8(build_settings::stunUrls).split(QLatin1Char(','), Qt::SkipEmptyParts);
}

Json iceConfigurationForMode(IceTransportMode mode, const std::vector<Json>& turnServers)
{
    if (mode == IceTransportMode::turn && turnServers.empty()) {
        throw StateError(QStringLiteral("TURN non è configurato per questa build."));
    }
    Json servers = Json::array();
    const QStringList stunUrls = configuredStunUrls();
    if (mode != IceTransportMode::turn && !stunUrls.isEmpty()) {
        Json urls = Json::array();
        for (const QString& url : stunUrls) {
            urls.push_back(url.trimmed().toStdString());
        }
        servers.push_back(Json{{"urls", urls}});
    }
    if (mode != IceTransportMode::stun) {
        for (const Json& server : turnServers) {
            servers.push_back(server);
        }
    }
    return Json{
        {"iceServers", servers},
        {"iceTransportPolicy", mode == IceTransportMode::turn ? "relay" : "all"},
        {"sdpSemantics", "unified-plan"},
    };
}

const Json* _firstMatchingPair(const std::vector<const Json*>& pairs, const std::function<bool(const Json&)>& test)
{
    for (const Json* pair : pairs) {
        if (test(*pair)) {
            return pair;
        }
    }
    return nullptr;
}

IceTransportRoute inferIceTransportRoute(const std::vector<Json>& reports)
{
    QHash<QString, const Json*> byId;
    std::vector<const Json*> pairs;
    for (const Json& report : reports) {
        if (const Json* id = json::member(report, "id")) {
            byId.insert(json::textForm(*id), &report);
        }
        if (json::text(report, "type") == QStringLiteral("candidate-pair")) {
            pairs.push_back(&report);
        }
    }

    const Json* pair = nullptr;
    for (const Json& report : reports) {
        if (json::text(report, "type") == QStringLiteral("transport") && json::member(report, "selectedCandidatePairId")) {
            pair = byId.value(json::text(report, "selectedCandidatePairId"), nullptr);
            break;
        }
    }
    if (!pair) {
        pair = _firstMatchingPair(pairs, [](const Json& candidatePair) { return json::flag(candidatePair, "selected"); });
    }
    if (!pair) {
        pair = _firstMatchingPair(pairs, [](const Json& candidatePair) {
            return json::text(candidatePair, "state") == QStringLiteral("succeeded") &&
                   json::flag(candidatePair, "nominated");
        });
    }
    if (!pair) {
        return IceTransportRoute::checking;
    }

    auto candidateType = [&](const char* idKey, const char* ownTypeKey) -> std::optional<QString> {
        if (const Json* candidate = byId.value(json::text(*pair, idKey), nullptr)) {
            if (json::member(*candidate, "candidateType")) {
                return json::text(*candidate, "candidateType");
            }
        }
        if (json::member(*pair, ownTypeKey)) {
            return json::text(*pair, ownTypeKey);
        }
        return std::nullopt;
    };
    QSet<QString> types;
    for (const auto& type : {candidateType("localCandidateId", "localCandidateType"),
                             candidateType("remoteCandidateId", "remoteCandidateType")}) {
        if (type) {
            types.insert(*type);
        }
    }
    if (types.contains(QStringLiteral("relay"))) {
        return IceTransportRoute::turn;
    }
    if (types.contains(QStringLiteral("srflx")) || types.contains(QStringLiteral("prflx"))) {
        return IceTransportRoute::stun;
    }
    if (types.contains(QStringLiteral("host"))) {
        return IceTransportRoute::direct;
    }
    return IceTransportRoute::checking;
}

Json iceCandidateMap(const IceCandidateFields& candidate)
{
    auto textOrNull = [](const std::optional<QString>& value) {
        return value ? Json(value->toStdString()) : Json(nullptr);
    };
    return Json{
        {"candidate", textOrNull(candidate.candidate)},
        {"sdpMid", textOrNull(candidate.sdpMid)},
        {"sdpMLineIndex", candidate.sdpMLineIndex ? Json(*candidate.sdpMLineIndex) : Json(nullptr)},
    };
}

IceCandidateFields _candidateFromMap(const Json& map)
{
    if (!map.is_object()) {
        throw FormatError(QStringLiteral("ICE candidate is not an object"));
    }
    IceCandidateFields candidate{
        .candidate = json::string(map, "candidate"),
        .sdpMid = json::string(map, "sdpMid"),
        .sdpMLineIndex = std::nullopt,
    };
    if (const auto index = json::integer(map, "sdpMLineIndex")) {
        candidate.sdpMLineIndex = json::checkedInt32(*index, "sdpMLineIndex");
    }
    return candidate;
}

QCoro::Task<void> _sendIceCandidateWith(IceCandidateSender send, IceCandidateFields candidate)
{
    try {
        co_await send(iceCandidateMap(candidate));
    } catch (const std::exception& error) {
        ZembraDiagnostics::log(QStringLiteral("signaling"),
                               QStringLiteral("ICE candidate send failed: ") + errorText(error));
    }
}

int _countVideoSections(const QString& sdp)
{
    static const QRegularExpression trailingSpace(QStringLiteral("\\s+$"));
    int count = 0;
    for (QString line : sdp.split(QLatin1Char('\n'))) {
        line.remove(trailingSpace);
        if (line.startsWith(QStringLiteral("m=video "))) {
            ++count;
        }
    }
    return count;
}

}  // namespace zembra
