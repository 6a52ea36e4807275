#pragma once

// Private to the WebRTC layer: the native library's types behind the public classes.

#include "platform/webrtc/rtc_data_channel.h"
#include "platform/webrtc/rtc_media.h"
#include "platform/webrtc/rtc_peer_connection.h"

#include <api/data_channel_interface.h>
#include <api/media_stream_interface.h>
#include <api/peer_connection_interface.h>
#include <api/rtp_receiver_interface.h>
#include <api/rtp_sender_interface.h>
#include <api/rtp_transceiver_interface.h>
#include <api/stats/rtc_stats_report.h>
#include <media/base/adapted_video_track_source.h>

#include <QImage>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace zembra {

// Runs `job` on the Qt main thread; dropped when the application is gone.
void rtcPostToMain(std::function<void()> job);

QString rtcText(const std::string& text);
std::string rtcString(const QString& text);
[[noreturn]] void rtcThrow(const webrtc::RTCError& error, const QString& operation);

RtcSignalingState rtcFromNative(webrtc::PeerConnectionInterface::SignalingState state);
RtcPeerConnectionState rtcFromNative(webrtc::PeerConnectionInterface::PeerConnectionState state);
RtcIceConnectionState rtcFromNative(webrtc::PeerConnectionInterface::IceConnectionState state);
RtcIceGatheringState rtcFromNative(webrtc::PeerConnectionInterface::IceGatheringState state);
RtcDataChannelState rtcFromNative(webrtc::DataChannelInterface::DataState state);

webrtc::PeerConnectionInterface::RTCConfiguration rtcNativeConfiguration(const RtcConfiguration& configuration);
QList<RtcStatsReport> rtcStatsReports(const webrtc::RTCStatsReport& report);
QCoro::Task<QList<RtcStatsReport>> rtcCollectStats(
    std::function<void(rtc::scoped_refptr<webrtc::RTCStatsCollectorCallback>)> start);

// Something that holds native references and must drop them before the stack goes away.
class RtcReleasable {
public:
    virtual ~RtcReleasable() = default;
    virtual void release() = 0;
};

// Video source fed from any thread; adapts the frame size to what the encoder asks for.
class RtcPushVideoSource : public rtc::AdaptedVideoTrackSource {
public:
    explicit RtcPushVideoSource(bool screencast) : _screencast(screencast) {}

    // `argb` is 32-bit BGRA in memory order (QImage::Format_RGB32/ARGB32 on little-endian).
    void deliverArgb(const uint8_t* argb, int stride, int width, int height, int64_t timestampUs);

    SourceState state() const override { return _ended ? kEnded : kLive; }
    bool remote() const override { return false; }
    bool is_screencast() const override { return _screencast; }
    absl::optional<bool> needs_denoising() const override { return false; }
    void end() { _ended = true; }

private:
    bool _screencast;
    std::atomic<bool> _ended{false};
};

// Stops a capture that feeds a track; owned by the track.
class RtcCaptureRunner {
public:
    virtual ~RtcCaptureRunner() = default;
    virtual void stop() = 0;
};

struct RtcMediaStreamTrack::Impl : RtcReleasable {
    rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> track;
    std::shared_ptr<RtcCaptureRunner> capture;
    QString id;
    RtcMediaKind kind = RtcMediaKind::video;
    bool stopped = false;

    void release() override;
    webrtc::VideoTrackInterface* video() const;
};

struct RtcVideoSource::Impl {
    rtc::scoped_refptr<RtcPushVideoSource> source;
};

struct RtcRtpSender::Impl : RtcReleasable {
    rtc::scoped_refptr<webrtc::RtpSenderInterface> sender;
    rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc;
    std::shared_ptr<RtcMediaStreamTrack> track;

    void release() override;
    webrtc::RtpSenderInterface& native() const;
};

struct RtcRtpReceiver::Impl : RtcReleasable {
    rtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver;
    rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc;
    std::shared_ptr<RtcMediaStreamTrack> track;

    void release() override;
    webrtc::RtpReceiverInterface& native() const;
};

struct RtcRtpTransceiver::Impl : RtcReleasable {
    rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver;
    std::shared_ptr<RtcRtpSender> sender;
    std::shared_ptr<RtcRtpReceiver> receiver;

    void release() override;
};

struct RtcDataChannel::Impl : RtcReleasable, std::enable_shared_from_this<RtcDataChannel::Impl> {
    class Observer;

    rtc::scoped_refptr<webrtc::DataChannelInterface> channel;
    std::unique_ptr<Observer> observer;
    Callbacks callbacks;
    QString label;
    RtcDataChannelInit init;
    RtcDataChannelState state = RtcDataChannelState::connecting;
    // Back-pressure without a blocking query per send: bytes handed to the stack minus bytes it sent.
    quint64 bytesQueued = 0;
    quint64 bytesSent = 0;
    quint64 lowThreshold = 0;
    std::vector<RtcDataChannelMessage> pending;

    static std::shared_ptr<Impl> attach(rtc::scoped_refptr<webrtc::DataChannelInterface> channel);
    Impl();
    ~Impl() override;
    void release() override;
    // The connection failed or closed: the channel is closed for good.
    void forceClosed();
    quint64 buffered() const { return bytesQueued > bytesSent ? bytesQueued - bytesSent : 0; }
    void onState(RtcDataChannelState next);
    void onMessage(RtcDataChannelMessage message);
    void onSent(quint64 sentTotal);
};

std::shared_ptr<RtcMediaStreamTrack> rtcWrapTrack(rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> track);
std::shared_ptr<RtcRtpSender> rtcWrapSender(rtc::scoped_refptr<webrtc::RtpSenderInterface> sender,
                                            rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc);
std::shared_ptr<RtcRtpReceiver> rtcWrapReceiver(rtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver,
                                                rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc);
std::shared_ptr<RtcRtpTransceiver> rtcWrapTransceiver(rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver,
                                                      rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc);

}  // namespace zembra

namespace zembra {

// Release order at shutdown: captures first, then renderer sinks, channel observers, connections, the rest.
enum class RtcReleaseRank { capture, sink, channel, connection, proxy };

// Keeps a weak reference so shutdown can release it in rank order (main thread only).
void rtcRegister(RtcReleaseRank rank, const std::shared_ptr<RtcReleasable>& object);

webrtc::PeerConnectionFactoryInterface& rtcNativeFactory();

}  // namespace zembra
