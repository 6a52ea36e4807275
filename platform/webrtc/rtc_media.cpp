/*
 * Wraps the native library's tracks, senders, receivers and transceivers in objects whose state
 * sits in a shared Impl, and turns pictures into video frames. A picture goes from pushFrame()
 * through deliverArgb(), which converts and scales it, to the tracks made on that source. The
 * rtcWrap functions build the wrappers, nesting from transceiver to sender and receiver to track,
 * and register each Impl so that shutdown can release it. A released Impl holds null native
 * references, so methods check first: some throw StateError, others return a fallback or do
 * nothing.
 */
#include "platform/webrtc/rtc_media.h"

#include "platform/errors/errors.h"
#include "platform/webrtc/rtc_internal.h"

#include <api/video/i420_buffer.h>
#include <api/video/video_frame.h>
#include <libyuv/convert.h>
#include <rtc_base/time_utils.h>

#include <QUuid>

namespace zembra {

namespace {

// The factors are relative weights, each step doubling the last: high at 4.0 weighs eight times as
// much as veryLow at 0.5. fromBitratePriority() uses the same numbers as thresholds, so change
// both together, or a priority that was set reads back as another one.
double bitratePriority(RtcPriority priority)
{
    // The W3C mapping of a priority to a share of the bandwidth.
    switch (priority) {
    case RtcPriority::veryLow: return 0.5;
    case RtcPriority::low: return 1.0;
    case RtcPriority::medium: return 2.0;
    case RtcPriority::high: return 4.0;
    }
    return 1.0;
}

RtcPriority fromBitratePriority(double value)
{
    if (value >= 4.0) {
        return RtcPriority::high;
    }
    if (value >= 2.0) {
        return RtcPriority::medium;
    }
    return value >= 1.0 ? RtcPriority::low : RtcPriority::veryLow;
}

webrtc::Priority nativePriority(RtcPriority priority)
{
    switch (priority) {
    case RtcPriority::veryLow: return webrtc::Priority::kVeryLow;
    case RtcPriority::low: return webrtc::Priority::kLow;
    case RtcPriority::medium: return webrtc::Priority::kMedium;
    case RtcPriority::high: return webrtc::Priority::kHigh;
    }
    return webrtc::Priority::kLow;
}

RtcPriority fromNativePriority(webrtc::Priority priority)
{
    switch (priority) {
    case webrtc::Priority::kVeryLow: return RtcPriority::veryLow;
    case webrtc::Priority::kLow: return RtcPriority::low;
    case webrtc::Priority::kMedium: return RtcPriority::medium;
    case webrtc::Priority::kHigh: return RtcPriority::high;
    }
    return RtcPriority::low;
}

// An unset preference doesn't come through here: setParameters() then passes an empty optional,
// which leaves the choice to the library and is not the same as balanced.
webrtc::DegradationPreference nativeDegradation(RtcDegradationPreference preference)
{
    switch (preference) {
    case RtcDegradationPreference::disabled: return webrtc::DegradationPreference::DISABLED;
    case RtcDegradationPreference::maintainFramerate: return webrtc::DegradationPreference::MAINTAIN_FRAMERATE;
    case RtcDegradationPreference::maintainResolution: return webrtc::DegradationPreference::MAINTAIN_RESOLUTION;
    case RtcDegradationPreference::balanced: return webrtc::DegradationPreference::BALANCED;
    }
    return webrtc::DegradationPreference::BALANCED;
}

RtcDegradationPreference fromNativeDegradation(webrtc::DegradationPreference preference)
{
    switch (preference) {
    case webrtc::DegradationPreference::DISABLED: return RtcDegradationPreference::disabled;
    case webrtc::DegradationPreference::MAINTAIN_FRAMERATE: return RtcDegradationPreference::maintainFramerate;
    case webrtc::DegradationPreference::MAINTAIN_RESOLUTION: return RtcDegradationPreference::maintainResolution;
    case webrtc::DegradationPreference::BALANCED: return RtcDegradationPreference::balanced;
    }
    return RtcDegradationPreference::balanced;
}

// The native API uses Abseil optionals and ours the standard ones. Empty stays empty, so an unset
// limit doesn't turn into a bitrate or frame rate of zero.
template <typename T>
std::optional<T> fromAbsl(const absl::optional<T>& value)
{
    return value ? std::optional<T>(*value) : std::nullopt;
}

template <typename T>
absl::optional<T> toAbsl(const std::optional<T>& value)
{
    return value ? absl::optional<T>(*value) : absl::nullopt;
}

// Entries come out sorted by key because std::map iterates that way: b=2 and a=1 give "a=1;b=2",
// and an empty map gives an empty string. setCodecPreferences() compares this text exactly, so
// another order or a space after a semicolon makes a codec not match.
QString fmtpLine(const std::map<std::string, std::string>& parameters)
{
    QStringList entries;
    for (const auto& [key, value] : parameters) {
        entries << rtcText(key) + QLatin1Char('=') + rtcText(value);
    }
    return entries.join(QLatin1Char(';'));
}

}  // namespace

// Keeps no pointer to argb, since the pixels are converted into a new buffer before the call
// returns. The stride is in bytes and still describes the caller's full rows after the width is
// rounded down.
void RtcPushVideoSource::deliverArgb(const uint8_t* argb, int stride, int width, int height, int64_t timestampUs)
{
    // I420 needs even sizes.
    width &= ~1;
    // A picture of 641 by 481 goes on as 640 by 480, losing its last column and row; a side of 1
    // becomes 0 and the picture is dropped below.
    height &= ~1;
    if (_ended || width <= 0 || height <= 0) {
        return;
    }
    int adaptedWidth = 0;
    int adaptedHeight = 0;
    int cropWidth = 0;
    int cropHeight = 0;
    int cropX = 0;
    int cropY = 0;
    // The base class decides whether the frame is wanted, which part of it to keep and at what
    // size. False means skip it; asking before the conversion spares that cost for dropped frames.
    if (!AdaptFrame(width, height, timestampUs, &adaptedWidth, &adaptedHeight, &cropWidth, &cropHeight, &cropX, &cropY)) {
        return;
    }
    auto buffer = webrtc::I420Buffer::Create(width, height);
    libyuv::ARGBToI420(argb, stride, buffer->MutableDataY(), buffer->StrideY(), buffer->MutableDataU(),
                       buffer->StrideU(), buffer->MutableDataV(), buffer->StrideV(), width, height);
    rtc::scoped_refptr<webrtc::VideoFrameBuffer> frameBuffer = buffer;
    // The crop rectangle is in source coordinates, so it is applied to the full-size I420 copy.
    // With 1280 by 720 adapted to 640 by 360 and a full crop, the whole picture is halved. Without
    // a size change the first buffer goes out as it is.
    if (adaptedWidth != width || adaptedHeight != height) {
        auto scaled = webrtc::I420Buffer::Create(adaptedWidth, adaptedHeight);
        scaled->CropAndScaleFrom(*buffer, cropX, cropY, cropWidth, cropHeight);
        frameBuffer = scaled;
    }
    OnFrame(webrtc::VideoFrame::Builder()
                .set_video_frame_buffer(frameBuffer)
                .set_timestamp_us(timestampUs)
                .set_rotation(webrtc::kVideoRotation_0)
                .build());
}

// The capture stops before the track reference goes, so nothing is left feeding a track that is
// being dropped. The stopped flag is not touched; ended() is true afterwards because track is
// null.
void RtcMediaStreamTrack::Impl::release()
{
    if (capture) {
        capture->stop();
        capture = nullptr;
    }
    track = nullptr;
}

webrtc::VideoTrackInterface* RtcMediaStreamTrack::Impl::video() const
{
    // The downcast below is valid only for video, so audio tracks and released ones give null and
    // callers must check for it.
    if (!track || track->kind() != webrtc::MediaStreamTrackInterface::kVideoKind) {
        return nullptr;
    }
    return static_cast<webrtc::VideoTrackInterface*>(track.get());
}

// Each call makes a new wrapper with its own stopped flag, even for a native track that was
// wrapped before. A null track gives a null wrapper, which is how a sender without a track comes
// to return null from track().
std::shared_ptr<RtcMediaStreamTrack> rtcWrapTrack(rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> track)
{
    if (!track) {
        return nullptr;
    }
    auto impl = std::make_shared<RtcMediaStreamTrack::Impl>();
    // Id and kind are copied out before the move below empties the parameter, and they stay
    // readable after release().
    impl->id = rtcText(track->id());
    impl->kind = track->kind() == webrtc::MediaStreamTrackInterface::kVideoKind ? RtcMediaKind::video : RtcMediaKind::audio;
    impl->track = std::move(track);
    rtcRegister(RtcReleaseRank::capture, impl);
    return std::make_shared<RtcMediaStreamTrack>(impl);
}

RtcMediaStreamTrack::RtcMediaStreamTrack(std::shared_ptr<Impl> impl) : _impl(std::move(impl)) {}
RtcMediaStreamTrack::~RtcMediaStreamTrack() = default;

QString RtcMediaStreamTrack::id() const
{
    return _impl->id;
}

RtcMediaKind RtcMediaStreamTrack::kind() const
{
    return _impl->kind;
}

// Reads false once the track is released, whatever was set before.
bool RtcMediaStreamTrack::enabled() const
{
    return _impl->track && _impl->track->enabled();
}

void RtcMediaStreamTrack::setEnabled(bool enabled)
{
    if (_impl->track) {
        _impl->track->set_enabled(enabled);
    }
}

// The capture pointer is kept, so a later release() calls stop() on the runner a second time,
// which a runner must accept. The native track is only disabled; the stopped flag is what makes
// ended() true.
void RtcMediaStreamTrack::stop()
{
    if (_impl->stopped) {
        return;
    }
    _impl->stopped = true;
    if (_impl->capture) {
        _impl->capture->stop();
    }
    if (_impl->track) {
        _impl->track->set_enabled(false);
    }
}

bool RtcMediaStreamTrack::ended() const
{
    return _impl->stopped || !_impl->track ||
           _impl->track->state() == webrtc::MediaStreamTrackInterface::kEnded;
}

RtcMediaStream::RtcMediaStream(QString id, QList<std::shared_ptr<RtcMediaStreamTrack>> tracks)
    : _id(std::move(id)), _tracks(std::move(tracks))
{
}

QList<std::shared_ptr<RtcMediaStreamTrack>> RtcMediaStream::videoTracks() const
{
    QList<std::shared_ptr<RtcMediaStreamTrack>> result;
    for (const auto& track : _tracks) {
        if (track && track->kind() == RtcMediaKind::video) {
            result << track;
        }
    }
    return result;
}

void RtcMediaStream::dispose()
{
    // The list is emptied before the first stop(), so a second dispose() finds nothing to do.
    // Tracks are shared, so other holders see them ended too.
    for (const auto& track : std::exchange(_tracks, {})) {
        if (track) {
            track->stop();
        }
    }
}

std::shared_ptr<RtcVideoSource> RtcVideoSource::create()
{
    auto impl = std::make_shared<Impl>();
    // The argument marks the source as screen content, which the library learns through
    // is_screencast().
    impl->source = rtc::make_ref_counted<RtcPushVideoSource>(true);
    return std::make_shared<RtcVideoSource>(impl);
}

RtcVideoSource::RtcVideoSource(std::shared_ptr<Impl> impl) : _impl(std::move(impl)) {}
RtcVideoSource::~RtcVideoSource() = default;

void RtcVideoSource::pushFrame(const QImage& image)
{
    // deliverArgb() reads four bytes per pixel, so only these two layouts go in unconverted. The
    // local QImage keeps converted pixels alive for the call. A null image has width 0 and is
    // dropped there.
    const QImage frame = image.format() == QImage::Format_RGB32 || image.format() == QImage::Format_ARGB32
                             ? image
                             : image.convertToFormat(QImage::Format_RGB32);
    // The moment of the push, on the library's clock, becomes the frame's timestamp, so a picture
    // pushed late is also stamped late.
    _impl->source->deliverArgb(frame.constBits(), int(frame.bytesPerLine()), frame.width(), frame.height(),
                               rtc::TimeMicros());
}

std::shared_ptr<RtcMediaStreamTrack> RtcVideoSource::createTrack()
{
    // A fresh random id keeps apart several tracks made on this one source.
    const std::string id = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    return rtcWrapTrack(rtcNativeFactory().CreateVideoTrack(id, _impl->source.get()));
}

// Only this object's references are dropped. The track is not stopped here, because others may
// share it.
void RtcRtpSender::Impl::release()
{
    sender = nullptr;
    pc = nullptr;
    track = nullptr;
}

webrtc::RtpSenderInterface& RtcRtpSender::Impl::native() const
{
    if (!sender) {
        throw StateError(QStringLiteral("RTP sender released"));
    }
    return *sender;
}

std::shared_ptr<RtcRtpSender> rtcWrapSender(rtc::scoped_refptr<webrtc::RtpSenderInterface> sender,
                                            rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc)
{
    auto impl = std::make_shared<RtcRtpSender::Impl>();
    impl->sender = std::move(sender);
    impl->pc = std::move(pc);
    // Read through impl, because the parameter has already been moved from. The sender must not be
    // null.
    impl->track = rtcWrapTrack(impl->sender->track());
    rtcRegister(RtcReleaseRank::proxy, impl);
    return std::make_shared<RtcRtpSender>(impl);
}

RtcRtpSender::RtcRtpSender(std::shared_ptr<Impl> impl) : _impl(std::move(impl)) {}
RtcRtpSender::~RtcRtpSender() = default;

QString RtcRtpSender::id() const
{
    return rtcText(_impl->native().id());
}

// Asks the native sender and throws once that is released, whereas track() returns the stored
// wrapper, which is then null.
QString RtcRtpSender::trackId() const
{
    const auto track = _impl->native().track();
    return track ? rtcText(track->id()) : QString();
}

std::shared_ptr<RtcMediaStreamTrack> RtcRtpSender::track() const
{
    return _impl->track;
}

RtcRtpParameters RtcRtpSender::parameters() const
{
    const auto native = _impl->native().GetParameters();
    RtcRtpParameters parameters;
    for (const auto& encoding : native.encodings) {
        // The order is kept because setParameters() matches encodings by position. An empty rid
        // means the encoding has no name, so it becomes nullopt.
        parameters.encodings << RtcRtpEncoding{
            .rid = encoding.rid.empty() ? std::nullopt : std::optional(rtcText(encoding.rid)),
            .active = encoding.active,
            .minBitrateBps = fromAbsl(encoding.min_bitrate_bps),
            .maxBitrateBps = fromAbsl(encoding.max_bitrate_bps),
            .maxFramerate = fromAbsl(encoding.max_framerate),
            .scaleResolutionDownBy = fromAbsl(encoding.scale_resolution_down_by),
            .priority = fromBitratePriority(encoding.bitrate_priority),
            .networkPriority = fromNativePriority(encoding.network_priority)};
    }
    if (native.degradation_preference) {
        parameters.degradationPreference = fromNativeDegradation(*native.degradation_preference);
    }
    return parameters;
}

QCoro::Task<bool> RtcRtpSender::setParameters(RtcRtpParameters parameters)
{
    auto& sender = _impl->native();
    // The stack accepts only the parameters of its latest read (transaction id), so start from a fresh one.
    auto native = sender.GetParameters();
    // Encodings can't be added or removed this way. A list of two for a sender with one returns
    // false before anything is changed.
    if (native.encodings.size() != size_t(parameters.encodings.size())) {
        co_return false;
    }
    for (size_t index = 0; index < native.encodings.size(); ++index) {
        const auto& ours = parameters.encodings[qsizetype(index)];
        auto& encoding = native.encodings[index];
        // Empty optionals overwrite as well, so a limit the caller leaves out is removed, not
        // kept. To change a single field, start from parameters() and pass the whole set back.
        encoding.active = ours.active;
        encoding.min_bitrate_bps = toAbsl(ours.minBitrateBps);
        encoding.max_bitrate_bps = toAbsl(ours.maxBitrateBps);
        encoding.max_framerate = toAbsl(ours.maxFramerate);
        encoding.scale_resolution_down_by = toAbsl(ours.scaleResolutionDownBy);
        encoding.bitrate_priority = bitratePriority(ours.priority);
        encoding.network_priority = nativePriority(ours.networkPriority);
    }
    native.degradation_preference = parameters.degradationPreference
                                        ? absl::optional<webrtc::DegradationPreference>(nativeDegradation(*parameters.degradationPreference))
                                        : absl::nullopt;
    co_return sender.SetParameters(native).ok();
}

QCoro::Task<void> RtcRtpSender::replaceTrack(std::shared_ptr<RtcMediaStreamTrack> track)
{
    auto impl = _impl;
    // A null track is allowed and leaves the sender with nothing to send. The stored wrapper
    // changes only after the stack has accepted, so on failure track() still returns the old one.
    if (!impl->native().SetTrack(track ? track->impl().track.get() : nullptr)) {
        throw PlatformError(QStringLiteral("webrtc"), QStringLiteral("replace track failed"));
    }
    impl->track = std::move(track);
    co_return;
}

QCoro::Task<QList<RtcStatsReport>> RtcRtpSender::getStats()
{
    auto impl = _impl;
    // Called for its check alone: a released sender throws here, before any request starts.
    impl->native();
    if (!impl->pc) {
        throw StateError(QStringLiteral("RTP sender released"));
    }
    // Copies held by the coroutine and the lambda keep both native objects alive even if release()
    // clears the Impl while the report is on its way.
    auto pc = impl->pc;
    auto sender = impl->sender;
    // Named first: GCC 12 co_await temporaries.
    auto collecting = rtcCollectStats([pc, sender](auto callback) { pc->GetStats(sender, callback); });
    co_return co_await std::move(collecting);
}

void RtcRtpReceiver::Impl::release()
{
    receiver = nullptr;
    pc = nullptr;
    track = nullptr;
}

webrtc::RtpReceiverInterface& RtcRtpReceiver::Impl::native() const
{
    if (!receiver) {
        throw StateError(QStringLiteral("RTP receiver released"));
    }
    return *receiver;
}

std::shared_ptr<RtcRtpReceiver> rtcWrapReceiver(rtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver,
                                                rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc)
{
    auto impl = std::make_shared<RtcRtpReceiver::Impl>();
    impl->receiver = std::move(receiver);
    impl->pc = std::move(pc);
    // Wrapped once here; unlike a sender's track, nothing in this class replaces it later.
    impl->track = rtcWrapTrack(impl->receiver->track());
    rtcRegister(RtcReleaseRank::proxy, impl);
    return std::make_shared<RtcRtpReceiver>(impl);
}

RtcRtpReceiver::RtcRtpReceiver(std::shared_ptr<Impl> impl) : _impl(std::move(impl)) {}
RtcRtpReceiver::~RtcRtpReceiver() = default;

QString RtcRtpReceiver::id() const
{
    return rtcText(_impl->native().id());
}

std::shared_ptr<RtcMediaStreamTrack> RtcRtpReceiver::track() const
{
    return _impl->track;
}

QCoro::Task<QList<RtcStatsReport>> RtcRtpReceiver::getStats()
{
    auto impl = _impl;
    impl->native();
    if (!impl->pc) {
        throw StateError(QStringLiteral("RTP receiver released"));
    }
    auto pc = impl->pc;
    auto receiver = impl->receiver;
    // Passing the receiver selects the GetStats overload that narrows the report to this receiver
    // and the entries it refers to.
    auto collecting = rtcCollectStats([pc, receiver](auto callback) { pc->GetStats(receiver, callback); });
    co_return co_await std::move(collecting);
}

void RtcRtpTransceiver::Impl::release()
{
    transceiver = nullptr;
    sender = nullptr;
    receiver = nullptr;
}

std::shared_ptr<RtcRtpTransceiver> rtcWrapTransceiver(rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver,
                                                      rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc)
{
    auto impl = std::make_shared<RtcRtpTransceiver::Impl>();
    impl->sender = rtcWrapSender(transceiver->sender(), pc);
    impl->receiver = rtcWrapReceiver(transceiver->receiver(), pc);
    // Moved last, because the sender and receiver above are still read from it.
    impl->transceiver = std::move(transceiver);
    rtcRegister(RtcReleaseRank::proxy, impl);
    return std::make_shared<RtcRtpTransceiver>(impl);
}

RtcRtpTransceiver::RtcRtpTransceiver(std::shared_ptr<Impl> impl) : _impl(std::move(impl)) {}
RtcRtpTransceiver::~RtcRtpTransceiver() = default;

// Empty until negotiation has assigned a mid, and again after release, so an empty result doesn't
// tell the two apart.
std::optional<QString> RtcRtpTransceiver::mid() const
{
    if (!_impl->transceiver) {
        return std::nullopt;
    }
    const auto mid = _impl->transceiver->mid();
    return mid ? std::optional(rtcText(*mid)) : std::nullopt;
}

RtcMediaKind RtcRtpTransceiver::kind() const
{
    // Whatever is not audio counts as video, including a released transceiver.
    return _impl->transceiver && _impl->transceiver->media_type() == cricket::MEDIA_TYPE_AUDIO ? RtcMediaKind::audio
                                                                                                : RtcMediaKind::video;
}

std::shared_ptr<RtcRtpSender> RtcRtpTransceiver::sender() const
{
    return _impl->sender;
}

std::shared_ptr<RtcRtpReceiver> RtcRtpTransceiver::receiver() const
{
    return _impl->receiver;
}

void RtcRtpTransceiver::setCodecPreferences(const QList<RtcCodecCapability>& codecs)
{
    if (!_impl->transceiver) {
        throw StateError(QStringLiteral("RTP transceiver released"));
    }
    const auto mediaType = _impl->transceiver->media_type();
    auto& factory = rtcNativeFactory();
    // Both lists are joined so that a codec the stack can only decode may be named too. A codec in
    // both appears twice, and the search below takes the first, the sender's entry.
    auto known = factory.GetRtpSenderCapabilities(mediaType).codecs;
    for (auto& codec : factory.GetRtpReceiverCapabilities(mediaType).codecs) {
        known.push_back(codec);
    }
    std::vector<webrtc::RtpCodecCapability> chosen;
    for (const auto& codec : codecs) {
        // The MIME type ignores case, the parameter line must be equal, and the clock rate counts
        // only when given. So "video/h264" with an empty line matches just an H264 entry without
        // parameters, not one that lists a profile.
        const auto match = std::find_if(known.begin(), known.end(), [&](const webrtc::RtpCodecCapability& candidate) {
            return rtcText(candidate.mime_type()).compare(codec.mimeType, Qt::CaseInsensitive) == 0 &&
                   fmtpLine(candidate.parameters) == codec.sdpFmtpLine &&
                   (!codec.clockRate || fromAbsl(candidate.clock_rate) == codec.clockRate);
        });
        // Thrown before the transceiver is touched, so one unknown codec leaves the earlier
        // preferences in place.
        if (match == known.end()) {
            throw PlatformError(QStringLiteral("webrtc"), QStringLiteral("codec not available: ") + codec.mimeType);
        }
        // Two requests can resolve to one native entry, such as the same codec with and without a
        // clock rate; it keeps its first position.
        if (std::find(chosen.begin(), chosen.end(), *match) == chosen.end()) {
            chosen.push_back(*match);
        }
    }
    // An empty list is passed on as it is, which puts the library back on its default order.
    const auto result = _impl->transceiver->SetCodecPreferences(chosen);
    if (!result.ok()) {
        rtcThrow(result, QStringLiteral("set codec preferences"));
    }
}

}  // namespace zembra
