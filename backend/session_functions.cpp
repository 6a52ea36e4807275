#include "backend/session_functions.h"

#include "backend/function_error.h"
#include "backend/request_fields.h"
#include "backend/secret_tokens.h"

#include <QDateTime>

namespace zembra::backend {

namespace {

// An SDP offer with many codecs stays well below this; anything larger is not a signal.
constexpr std::size_t maxPayloadBytes = 64 * 1024;

// A session exchanges a few dozen candidates and some chat; the state bounds its bytes too.
constexpr std::size_t maxEventsPerSession = 10'000;

constexpr qsizetype maxKindLength = 32;

std::string text(const QString& value)
{
    return value.toStdString();
}

}  // namespace

SessionFunctions::SessionFunctions(BackendState& state, const TurnCredentials& turn) : _state(state), _turn(turn) {}

void SessionFunctions::addTo(FunctionTable& table)
{
    table[QStringLiteral("zembra_signal_push")] = [this](const FunctionCall& call) { return signalPush(call); };
    table[QStringLiteral("zembra_signal_pull")] = [this](const FunctionCall& call) { return signalPull(call); };
    table[QStringLiteral("zembra_session_turn_credentials")] = [this](const FunctionCall& call) {
        return turnCredentials(call);
    };
    table[QStringLiteral("zembra_session_release")] = [this](const FunctionCall& call) { return release(call); };
    table[QStringLiteral("zembra_host_heartbeat")] = [this](const FunctionCall& call) { return hostHeartbeat(call); };
}

SessionFunctions::Caller SessionFunctions::authenticate(const Json& body, bool allowEnded)
{
    const QString sessionId = fields::required(body, "sessionId");
    const QString role = fields::required(body, "role");
    const QString token = fields::required(body, "token");
    SessionRecord* session = _state.session(sessionId);
    // "device" is the enrolled receiver's role; "host" names the same side for a receiver without one.
    const bool receiver = role == QLatin1String("device") || role == QLatin1String("host");
    const bool operatorRole = role == QLatin1String("operator");
    const QString expected = !session ? SecretTokens::random()
                             : receiver ? session->receiverToken
                                        : session->operatorToken;
    const bool matches = SecretTokens::sameSecret(token, expected);
    if (!session || !(receiver || operatorRole) || !matches) {
        throw FunctionError(401, QStringLiteral("invalid_session_token"));
    }
    if (session->ended && !allowEnded) {
        throw FunctionError(410, QStringLiteral("session_ended"));
    }
    return {*session, receiver ? SessionSide::receiver : SessionSide::operatorSide, role};
}

Json SessionFunctions::signalPush(const FunctionCall& call)
{
    Caller caller = authenticate(call.body);
    const QString kind = fields::required(call.body, "kind");
    if (kind.size() > maxKindLength || !fields::isShowable(kind)) {
        fields::refuse("kind");
    }
    auto payload = call.body.find("payload");
    if (payload == call.body.end() || !payload->is_object()) {
        fields::refuse("payload");
    }
    // The request's reader bounded the payload's depth, so serialising it cannot run away.
    std::string serialised = payload->dump();
    if (serialised.size() > maxPayloadBytes) {
        throw FunctionError(413, QStringLiteral("payload_too_large"));
    }
    SessionRecord& session = caller.session;
    if (session.events.size() >= maxEventsPerSession) {
        throw FunctionError(429, QStringLiteral("too_many_signals"));
    }
    const std::int64_t seq = session.lastSeq + 1;
    if (!_state.addSignal(session,
                          {.seq = seq, .side = caller.side, .kind = kind, .payload = std::move(serialised)})) {
        throw session.ended ? FunctionError(410, QStringLiteral("session_ended"))
                            : FunctionError(429, QStringLiteral("too_many_signals"));
    }
    session.lastSeq = seq;
    return {{"seq", seq}};
}

FunctionReply SessionFunctions::signalPull(const FunctionCall& call)
{
    std::optional<FunctionReply> now = pulled(call.body, false);
    if (now) {
        return std::move(*now);
    }
    // Nothing new: held until the other side pushes, the session ends or the bound passes; each
    // look checks the token and the session again.
    FunctionReply held;
    held.hold = FunctionHold{.kind = HoldKind::signals,
                             .topic = fields::required(call.body, "sessionId"),
                             .recheck = [this, body = call.body](bool atBound) { return pulled(body, atBound); }};
    return held;
}

std::optional<FunctionReply> SessionFunctions::pulled(const Json& body, bool evenEmpty)
{
    Caller caller = authenticate(body);
    const std::int64_t sinceSeq = fields::count(body, "sinceSeq", 0);
    // Payloads go out as they are stored, without a tree of values built for them again.
    std::string events = "\"events\":[";
    bool first = true;
    for (const SignalEvent& event : caller.session.events) {
        if (event.side != caller.side && event.seq > sinceSeq) {
            const std::string head = Json{{"seq", event.seq}, {"kind", text(event.kind)}}.dump();
            events += (first ? "" : ",") + head.substr(0, head.size() - 1) + ",\"payload\":" + event.payload + '}';
            first = false;
        }
    }
    if (first && !evenEmpty) {
        return std::nullopt;
    }
    events += ']';
    FunctionReply reply;
    reply.serialisedMembers = std::move(events);
    return reply;
}

Json SessionFunctions::turnCredentials(const FunctionCall& call)
{
    Caller caller = authenticate(call.body);
    return _turn.iceServers(caller.session.id, QDateTime::currentSecsSinceEpoch());
}

Json SessionFunctions::release(const FunctionCall& call)
{
    // Releasing twice is harmless: the operator retries releases it could not confirm.
    Caller caller = authenticate(call.body, true);
    if (!caller.session.ended) {
        _state.endSession(caller.session);
        _state.logEvent(QStringLiteral("session %1 released by %2").arg(caller.session.id, caller.role));
    }
    return {{"sessionId", text(caller.session.id)}};
}

Json SessionFunctions::hostHeartbeat(const FunctionCall& call)
{
    // A receiver without enrolment belongs to no tenant: no operator can list or take it, so it
    // is answered as present and never assigned, and no token is handed out for it.
    const QString hostId = fields::required(call.body, "hostId");
    const QString displayName = fields::optionalDisplayName(call.body, "displayName");
    return {{"hostId", text(hostId)},
            {"hostToken", ""},
            {"displayName", text(displayName)},
            {"tenantId", ""},
            {"tenantName", ""},
            {"cloudAccessEnabled", false},
            {"shutdownRequested", false}};
}

}  // namespace zembra::backend
