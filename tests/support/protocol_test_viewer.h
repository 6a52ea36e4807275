#pragma once

#include "app/services/signaling/signaling_channel.h"
#include "platform/webrtc/rtc_peer_connection.h"
#include "platform/webrtc/rtc_video_renderer.h"

#include <QList>
#include <QString>
#include <memory>
#include <optional>
#include <qcoro6/qcoro/qcorotask.h>
#include <vector>

namespace zembra::test {

// The viewer's end of a session, as small as a test needs: answers the host's offers through
// signalling, trickles candidates both ways, reads "control" and shows the screen track in a
// renderer. It speaks the protocol's viewer messages through `send`.
class ProtocolTestViewer {
public:
    struct Options {
        SignalingChannel* signaling = nullptr;  // borrowed
        RtcConfiguration configuration = {};
        // Sends "DesktopVideoFallbackSupport" when "control" opens, as a viewer does.
        bool announceFallbackSupport = true;
    };

    explicit ProtocolTestViewer(Options options);
    ~ProtocolTestViewer();
    ProtocolTestViewer(const ProtocolTestViewer&) = delete;
    ProtocolTestViewer& operator=(const ProtocolTestViewer&) = delete;

    // While held, an answer is applied locally (its candidates go out) but not sent; releaseAnswer()
    // sends the one held.
    void holdAnswers(bool hold) { _holdAnswers = hold; }
    void releaseAnswer();
    // Offers arriving now are ignored altogether (a viewer that never answers).
    void ignoreOffers(bool ignore) { _ignoreOffers = ignore; }
    // Sends an ICE-restart offer, as the viewer's recovery does.
    QCoro::Task<void> restartIce();
    // Sends a description as it is (a duplicate answer, a broken offer).
    QCoro::Task<void> sendRawDescription(QString type, QString sdp);

    bool send(const Json& message);
    bool connected() const;
    bool controlOpen() const;
    std::shared_ptr<RtcDataChannel> channel(const QString& label) const;

    // Messages received on "control", in order.
    const std::vector<Json>& messages() const { return _messages; }
    // The last message of `type`, if any, and how many arrived.
    std::optional<Json> last(const QString& type) const;
    int count(const QString& type) const;
    // Messages of `type` with "requestId" `requestId`.
    std::optional<Json> reply(const QString& type, const QString& requestId) const;

    RtcPeerConnection& peer() const { return *_peer; }
    RtcVideoRenderer& renderer() { return _renderer; }
    const QList<RtcPeerConnectionState>& connectionStates() const { return _states; }
    const QStringList& channelLabels() const { return _labels; }
    const std::vector<RtcDataChannelInit>& channelInits() const { return _inits; }
    int answersSent() const { return _answersSent; }
    int offersReceived() const { return _offersReceived; }
    int remoteCandidates() const { return _remoteCandidates; }
    int localCandidatesSent() const { return _localCandidatesSent; }
    // Candidate lines as they were signalled, both ways.
    const QStringList& remoteCandidateLines() const { return _remoteLines; }
    const QStringList& localCandidateLines() const { return _localLines; }
    // The last SDP of each kind.
    const QString& lastOffer() const { return _lastOffer; }
    const QString& lastAnswer() const { return _lastAnswer; }

    void dispose();

private:
    QCoro::Task<void> _onOffer(QString sdp);
    QCoro::Task<void> _answer();
    QCoro::Task<void> _addCandidate(RtcIceCandidate candidate);
    void _onChannel(std::shared_ptr<RtcDataChannel> channel);

    Options _options;
    std::unique_ptr<RtcPeerConnection> _peer;
    RtcVideoRenderer _renderer;
    std::vector<EventSubscription> _subscriptions;
    QList<std::shared_ptr<RtcDataChannel>> _channels;
    QStringList _labels;
    std::vector<RtcDataChannelInit> _inits;
    std::vector<Json> _messages;
    QList<RtcPeerConnectionState> _states;
    std::vector<RtcIceCandidate> _heldCandidates;
    bool _remoteApplied = false;
    bool _holdAnswers = false;
    bool _answerHeld = false;
    bool _ignoreOffers = false;
    int _answersSent = 0;
    int _offersReceived = 0;
    int _remoteCandidates = 0;
    int _localCandidatesSent = 0;
    QStringList _remoteLines;
    QStringList _localLines;
    QString _lastOffer;
    QString _lastAnswer;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace zembra::test
