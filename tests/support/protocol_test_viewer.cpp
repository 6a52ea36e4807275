/*
 * Plays the viewer's side of a session around one peer connection, with the signalling channel
 * carrying descriptions and candidates in and out. An incoming offer runs through _onOffer(),
 * which applies it, adds the candidates held until then and ends in _answer(). Data channels the
 * host opens are recorded in _onChannel(), and text arriving on "control" collects in _messages,
 * which last(), count() and reply() search. The coroutines and callbacks share the _alive flag,
 * which dispose() clears so that late events leave the object alone.
 */
#include "tests/support/protocol_test_viewer.h"

#include "platform/webrtc/rtc_factory.h"

namespace zembra::test {

ProtocolTestViewer::ProtocolTestViewer(Options options) : _options(std::move(options))
{
    // Callbacks hold the flag weakly: it reads false after dispose() and has expired once the
    // viewer is destroyed, so either way they return before touching `this`.
    std::weak_ptr<bool> weak = _alive;
    auto alive = [weak] {
        auto flag = weak.lock();
        return flag && *flag;
    };
    _peer = RtcFactory::instance().createPeerConnection(
        _options.configuration,
        {
            .onConnectionState = [this, alive](RtcPeerConnectionState state) {
                if (alive()) {
                    _states << state;
                }
            },
            .onIceCandidate =
                [this, alive](const RtcIceCandidate& candidate) {
                    if (!alive()) {
                        return;
                    }
                    ++_localCandidatesSent;
                    _localLines << candidate.candidate;
                    // An absent sdpMid or sdpMLineIndex travels as JSON null, which the type
                    // checks in the onCandidate handler below read back as absent.
                    Json map{{"candidate", candidate.candidate.toStdString()},
                             {"sdpMid", candidate.sdpMid ? Json(candidate.sdpMid->toStdString()) : Json(nullptr)},
                             {"sdpMLineIndex", candidate.sdpMLineIndex ? Json(*candidate.sdpMLineIndex) : Json(nullptr)}};
                    _options.signaling->sendCandidate(std::move(map));
                },
            .onTrack =
                [this, alive](const RtcTrackEvent& event) {
                    if (alive() && event.track && event.track->kind() == RtcMediaKind::video) {
                        _renderer.setSource(event.track);
                    }
                },
            .onDataChannel =
                [this, alive](std::shared_ptr<RtcDataChannel> channel) {
                    if (alive()) {
                        _onChannel(std::move(channel));
                    }
                },
        });
    _subscriptions.push_back(_options.signaling->onDescription([this, alive](const QString& sdp, const QString& type) {
        if (!alive()) {
            return;
        }
        if (type == QStringLiteral("offer")) {
            // Counted and stored before the ignore check, so a test can still see an offer that
            // gets no answer.
            ++_offersReceived;
            _lastOffer = sdp;
            if (!_ignoreOffers) {
                _onOffer(sdp);
            }
        }
    }));
    _subscriptions.push_back(_options.signaling->onCandidate([this, alive](const Json& map) {
        if (!alive()) {
            return;
        }
        ++_remoteCandidates;
        RtcIceCandidate candidate{.candidate = QString::fromStdString(map.value("candidate", std::string()))};
        if (map.contains("sdpMid") && map["sdpMid"].is_string()) {
            candidate.sdpMid = QString::fromStdString(map["sdpMid"].get<std::string>());
        }
        if (map.contains("sdpMLineIndex") && map["sdpMLineIndex"].is_number_integer()) {
            candidate.sdpMLineIndex = map["sdpMLineIndex"].get<int>();
        }
        _remoteLines << candidate.candidate;
        // A candidate can overtake its offer, and a peer connection can't take one without a
        // remote description. The flag stays set after the first offer, so candidates for later
        // offers are added at once.
        if (!_remoteApplied) {
            _heldCandidates.push_back(std::move(candidate));
            return;
        }
        _addCandidate(std::move(candidate));
    }));
}

ProtocolTestViewer::~ProtocolTestViewer()
{
    dispose();
}

// The flag goes first so that callbacks fired by the teardown itself do nothing. _peer stays
// non-null afterwards, and the destructor runs this again after an explicit call.
void ProtocolTestViewer::dispose()
{
    *_alive = false;
    _subscriptions.clear();
    _renderer.dispose();
    if (_peer) {
        _peer->dispose();
    }
}

void ProtocolTestViewer::_onChannel(std::shared_ptr<RtcDataChannel> channel)
{
    // Stored before announce() can run, because send() looks "control" up in this list.
    _channels << channel;
    _labels << channel->label();
    _inits.push_back(channel->init());
    if (channel->label() != QStringLiteral("control")) {
        return;
    }
    std::weak_ptr<bool> weak = _alive;
    // A raw pointer, since the channel keeps these callbacks and a shared one would make it own
    // itself.
    RtcDataChannel* raw = channel.get();
    auto announce = [this, raw] {
        if (_options.announceFallbackSupport && raw->state() == RtcDataChannelState::open) {
            send(Json{{"type", "DesktopVideoFallbackSupport"}, {"relayFrames", true}, {"relayRecovery", true}});
        }
    };
    channel->setCallbacks({
        .onStateChange =
            [weak, announce](RtcDataChannelState state) {
                if (auto alive = weak.lock(); alive && *alive && state == RtcDataChannelState::open) {
                    announce();
                }
            },
        .onMessage =
            [this, weak](const RtcDataChannelMessage& message) {
                if (auto alive = weak.lock(); alive && *alive && !message.binary) {
                    // With exceptions off, malformed text becomes a discarded value and is still
                    // stored, which is why the searches below check is_object() first.
                    _messages.push_back(Json::parse(message.data.toStdString(), nullptr, false));
                }
            },
    });
    // The channel may already be open when it arrives, with no state change left to trigger the
    // announcement. If it isn't open yet, this call does nothing and the callback announces later.
    announce();
}

QCoro::Task<void> ProtocolTestViewer::_onOffer(QString sdp)
{
    // A strong copy keeps the flag readable even if the viewer is destroyed during an await; it is
    // checked after each one before members are used again.
    auto alive = _alive;
    RtcSessionDescription offer{QStringLiteral("offer"), sdp};
    co_await _peer->setRemoteDescription(std::move(offer));
    if (!*alive) {
        co_return;
    }
    // Set before the held list is drained: a candidate arriving during the awaits below is then
    // added directly instead of landing in a list that has already been taken.
    _remoteApplied = true;
    for (RtcIceCandidate& candidate : std::exchange(_heldCandidates, {})) {
        co_await _addCandidate(std::move(candidate));
        if (!*alive) {
            co_return;
        }
    }
    co_await _answer();
}

// Sends at most one answer, the latest: if two offers were answered while holding, only the second
// answer goes out. Calling holdAnswers(false) alone leaves a held answer unsent.
void ProtocolTestViewer::releaseAnswer()
{
    _holdAnswers = false;
    if (std::exchange(_answerHeld, false)) {
        ++_answersSent;
        _options.signaling->sendDescription(QStringLiteral("answer"), _lastAnswer);
    }
}

QCoro::Task<void> ProtocolTestViewer::_answer()
{
    auto alive = _alive;
    RtcSessionDescription answer = co_await _peer->createAnswer();
    if (!*alive) {
        co_return;
    }
    // Applying the answer locally starts candidate gathering, so this happens whether or not the
    // answer is held.
    co_await _peer->setLocalDescription(answer);
    if (!*alive) {
        co_return;
    }
    _lastAnswer = answer.sdp;
    if (_holdAnswers) {
        // Its candidates trickle out meanwhile and reach the host before the answer.
        _answerHeld = true;
        co_return;
    }
    ++_answersSent;
    co_await _options.signaling->sendDescription(QStringLiteral("answer"), answer.sdp);
}

// Swallowing the failure here lets the loop in _onOffer() go on to the remaining candidates and
// the answer.
QCoro::Task<void> ProtocolTestViewer::_addCandidate(RtcIceCandidate candidate)
{
    try {
        co_await _peer->addIceCandidate(std::move(candidate));
    } catch (const std::exception&) {
        // A candidate of an older ICE generation: dropped, as a viewer does.
    }
}

// Failures reach the caller through the task. _lastOffer is left alone, as it holds only offers
// received from the host.
QCoro::Task<void> ProtocolTestViewer::restartIce()
{
    auto alive = _alive;
    const RtcOfferOptions restart{.iceRestart = true};
    RtcSessionDescription offer = co_await _peer->createOffer(restart);
    if (!*alive) {
        co_return;
    }
    co_await _peer->setLocalDescription(offer);
    if (!*alive) {
        co_return;
    }
    co_await _options.signaling->sendDescription(QStringLiteral("offer"), offer.sdp);
}

// Bypasses the peer connection and the bookkeeping, so answersSent() and lastAnswer() don't
// change.
QCoro::Task<void> ProtocolTestViewer::sendRawDescription(QString type, QString sdp)
{
    co_await _options.signaling->sendDescription(std::move(type), std::move(sdp));
}

// Nothing is queued: before "control" opens or after it closes, the message is dropped and the
// result is false. True means it was handed to the channel, not that the host has read it.
bool ProtocolTestViewer::send(const Json& message)
{
    const std::shared_ptr<RtcDataChannel> control = channel(QStringLiteral("control"));
    if (!control || control->state() != RtcDataChannelState::open) {
        return false;
    }
    control->sendText(QString::fromStdString(message.dump()));
    return true;
}

bool ProtocolTestViewer::connected() const
{
    // A disposed peer is still non-null, so disposed() is asked before its state.
    return _peer && !_peer->disposed() && _peer->connectionState() == RtcPeerConnectionState::connected;
}

bool ProtocolTestViewer::controlOpen() const
{
    const std::shared_ptr<RtcDataChannel> control = channel(QStringLiteral("control"));
    return control && control->state() == RtcDataChannelState::open;
}

// Returns the first channel with this label, or null. Closed channels stay in the list, so callers
// check the state themselves.
std::shared_ptr<RtcDataChannel> ProtocolTestViewer::channel(const QString& label) const
{
    for (const auto& channel : _channels) {
        if (channel->label() == label) {
            return channel;
        }
    }
    return nullptr;
}

std::optional<Json> ProtocolTestViewer::last(const QString& type) const
{
    // Searches from the newest message back, whereas reply() returns the oldest match.
    for (auto it = _messages.rbegin(); it != _messages.rend(); ++it) {
        if (it->is_object() && it->value("type", std::string()) == type.toStdString()) {
            return *it;
        }
    }
    return std::nullopt;
}

int ProtocolTestViewer::count(const QString& type) const
{
    int n = 0;
    for (const Json& message : _messages) {
        if (message.is_object() && message.value("type", std::string()) == type.toStdString()) {
            ++n;
        }
    }
    return n;
}

// A message without "requestId" reads as having an empty one, so an empty `requestId` matches it.
std::optional<Json> ProtocolTestViewer::reply(const QString& type, const QString& requestId) const
{
    for (const Json& message : _messages) {
        if (message.is_object() && message.value("type", std::string()) == type.toStdString() &&
            message.value("requestId", std::string()) == requestId.toStdString()) {
            return message;
        }
    }
    return std::nullopt;
}

}  // namespace zembra::test
