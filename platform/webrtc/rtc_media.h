#pragma once

#include "platform/webrtc/rtc_types.h"

#include <QImage>
#include <QList>
#include <memory>
#include <qcoro6/qcoro/qcorotask.h>

namespace zembra {

// A local or remote media track.
class RtcMediaStreamTrack {
public:
    struct Impl;
    explicit RtcMediaStreamTrack(std::shared_ptr<Impl> impl);
    ~RtcMediaStreamTrack();

    QString id() const;
    RtcMediaKind kind() const;
    bool enabled() const;
    void setEnabled(bool enabled);
    // Ends the track and, for a capture, the capture behind it. Idempotent.
    void stop();
    bool ended() const;

    Impl& impl() const { return *_impl; }

private:
    std::shared_ptr<Impl> _impl;
};

// Tracks under one stream id, as a capture or a remote peer gives them.
class RtcMediaStream {
public:
    RtcMediaStream(QString id, QList<std::shared_ptr<RtcMediaStreamTrack>> tracks);

    QString id() const { return _id; }
    QList<std::shared_ptr<RtcMediaStreamTrack>> tracks() const { return _tracks; }
    QList<std::shared_ptr<RtcMediaStreamTrack>> videoTracks() const;
    // Stops every track and forgets them.
    void dispose();

private:
    QString _id;
    QList<std::shared_ptr<RtcMediaStreamTrack>> _tracks;
};

// A video source fed with pictures from the main thread (test patterns, our own captures).
class RtcVideoSource {
public:
    struct Impl;
    static std::shared_ptr<RtcVideoSource> create();
    explicit RtcVideoSource(std::shared_ptr<Impl> impl);
    ~RtcVideoSource();

    // Sends one picture; its size is the size of the frames that follow (odd sizes are rounded down).
    void pushFrame(const QImage& image);
    // A new track on this source.
    std::shared_ptr<RtcMediaStreamTrack> createTrack();

    Impl& impl() const { return *_impl; }

private:
    std::shared_ptr<Impl> _impl;
};

class RtcRtpSender {
public:
    struct Impl;
    explicit RtcRtpSender(std::shared_ptr<Impl> impl);
    ~RtcRtpSender();

    QString id() const;
    // The id of the track it sends, empty without one.
    QString trackId() const;
    std::shared_ptr<RtcMediaStreamTrack> track() const;

    RtcRtpParameters parameters() const;
    // Applies encodings (matched by position) and the degradation preference over fresh parameters;
    // true when the stack accepted them.
    QCoro::Task<bool> setParameters(RtcRtpParameters parameters);
    // Throws PlatformError when the stack refuses the track.
    QCoro::Task<void> replaceTrack(std::shared_ptr<RtcMediaStreamTrack> track);
    QCoro::Task<QList<RtcStatsReport>> getStats();

    Impl& impl() const { return *_impl; }

private:
    std::shared_ptr<Impl> _impl;
};

class RtcRtpReceiver {
public:
    struct Impl;
    explicit RtcRtpReceiver(std::shared_ptr<Impl> impl);
    ~RtcRtpReceiver();

    QString id() const;
    std::shared_ptr<RtcMediaStreamTrack> track() const;
    QCoro::Task<QList<RtcStatsReport>> getStats();

    Impl& impl() const { return *_impl; }

private:
    std::shared_ptr<Impl> _impl;
};

class RtcRtpTransceiver {
public:
    struct Impl;
    explicit RtcRtpTransceiver(std::shared_ptr<Impl> impl);
    ~RtcRtpTransceiver();

    std::optional<QString> mid() const;
    RtcMediaKind kind() const;
    std::shared_ptr<RtcRtpSender> sender() const;
    std::shared_ptr<RtcRtpReceiver> receiver() const;
    // Orders the codecs of the next negotiation; throws PlatformError on a codec the stack lacks.
    void setCodecPreferences(const QList<RtcCodecCapability>& codecs);

    Impl& impl() const { return *_impl; }

private:
    std::shared_ptr<Impl> _impl;
};

// A remote track as it arrives.
struct RtcTrackEvent {
    std::shared_ptr<RtcMediaStreamTrack> track;
    std::shared_ptr<RtcRtpReceiver> receiver;
    std::shared_ptr<RtcRtpTransceiver> transceiver;
    QList<std::shared_ptr<RtcMediaStream>> streams;
};

}  // namespace zembra
