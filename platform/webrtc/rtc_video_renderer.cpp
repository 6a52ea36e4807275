#include "platform/webrtc/rtc_video_renderer.h"

#include "platform/webrtc/rtc_internal.h"

#include <api/video/i420_buffer.h>
#include <api/video/video_frame.h>
#include <api/video/video_sink_interface.h>
#include <libyuv/convert_argb.h>

#include <mutex>

namespace zembra {

namespace {

// A converted picture with the size it had before scaling, so that the UI can still report the
// source's dimensions.
struct Picture {
    QImage image;
    QSize sourceSize;
};

// The source's size scaled down to fit inside the fit size, keeping the aspect.
QSize fittedSize(QSize source, QSize fit)
{
    // An empty fit size means no limit, and a source that already fits is never enlarged.
    if (fit.isEmpty() || (source.width() <= fit.width() && source.height() <= fit.height())) {
        return source;
    }
    // 1920x1080 in 960x960 gives 960x540. A very flat source such as 4000x1 in 100x100 would round
    // to a height of 0, so each side is held to at least 1.
    return source.scaled(fit, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
}

// Receives decoded frames on the stack's render thread; keeps only the newest converted picture.
class FrameSink : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
public:
    explicit FrameSink(std::function<void()> wake) : _wake(std::move(wake)) {}

    void OnFrame(const webrtc::VideoFrame& frame) override
    {
        rtc::scoped_refptr<webrtc::I420BufferInterface> i420 = frame.video_frame_buffer()->ToI420();
        if (!i420) {
            return;
        }
        const QSize source(i420->width(), i420->height());
        QSize fit;
        {
            std::lock_guard lock(_mutex);
            fit = _fitSize;
        }
        // Scaled before the colour conversion: fewer pixels to convert, and a plane of one byte a
        // pixel to scale instead of four.
        const QSize target = fittedSize(source, fit);
        if (target != source) {
            auto scaled = webrtc::I420Buffer::Create(target.width(), target.height());
            scaled->ScaleFrom(*i420);
            i420 = scaled;
        }
        QImage image(target, QImage::Format_RGB32);
        libyuv::I420ToARGB(i420->DataY(), i420->StrideY(), i420->DataU(), i420->StrideU(), i420->DataV(),
                           i420->StrideV(), image.bits(), int(image.bytesPerLine()), target.width(), target.height());
        bool wake = false;
        {
            std::lock_guard lock(_mutex);
            _latest = {.image = std::move(image), .sourceSize = source};
            wake = !_wakePending;
            _wakePending = true;
        }
        // A frame replaced before the UI took it is dropped: no queue of stale pictures.
        if (wake) {
            _wake();
        }
    }

    Picture take()
    {
        std::lock_guard lock(_mutex);
        // Cleared under the same lock that empties the slot, so a frame stored after this point
        // posts a new wake-up and can't be left waiting.
        _wakePending = false;
        return std::exchange(_latest, Picture());
    }

    void setFitSize(QSize size)
    {
        std::lock_guard lock(_mutex);
        _fitSize = size;
    }

private:
    std::function<void()> _wake;
    std::mutex _mutex;
    Picture _latest;
    QSize _fitSize;
    bool _wakePending = false;
};

}  // namespace

struct RtcVideoRenderer::Impl : RtcReleasable, std::enable_shared_from_this<RtcVideoRenderer::Impl> {
    Callbacks callbacks;
    std::shared_ptr<RtcMediaStreamTrack> source;
    rtc::scoped_refptr<webrtc::VideoTrackInterface> track;
    std::unique_ptr<FrameSink> sink;
    QImage frame;
    QSize sourceSize;
    QSize fitSize;
    quint64 rendered = 0;

    // The order matters: the sink is removed from the track before it is destroyed. The last
    // picture, its size and the frame count stay, so the UI can go on showing them.
    void detach()
    {
        if (track && sink) {
            // After this returns the render thread no longer touches the sink.
            track->RemoveSink(sink.get());
        }
        track = nullptr;
        sink.reset();
        source = nullptr;
    }

    void release() override { detach(); }

    void deliver()
    {
        if (!sink) {
            return;
        }
        Picture next = sink->take();
        // A wake-up posted by an earlier sink may already have emptied the current one; the later
        // wake-up then finds nothing to show.
        if (next.image.isNull()) {
            return;
        }
        // Compares source sizes, so a new fit size alone doesn't count as a resize. The first
        // picture does, as the stored size starts out invalid.
        const bool resized = next.sourceSize != sourceSize;
        frame = std::move(next.image);
        sourceSize = next.sourceSize;
        ++rendered;
        // A callback may destroy the renderer; this reference keeps the state alive until the
        // method returns.
        auto guard = shared_from_this();
        // The count runs on across sources, so this fires once in the renderer's life and not once
        // per track.
        if (rendered == 1 && callbacks.onFirstFrame) {
            callbacks.onFirstFrame();
        }
        if (resized && callbacks.onResize) {
            callbacks.onResize(sourceSize);
        }
        if (callbacks.onFrame) {
            callbacks.onFrame(frame);
        }
    }
};

RtcVideoRenderer::RtcVideoRenderer() : _impl(std::make_shared<Impl>())
{
    rtcRegister(RtcReleaseRank::sink, _impl);
}

RtcVideoRenderer::~RtcVideoRenderer()
{
    dispose();
}

void RtcVideoRenderer::setCallbacks(Callbacks callbacks)
{
    _impl->callbacks = std::move(callbacks);
}

void RtcVideoRenderer::setSource(std::shared_ptr<RtcMediaStreamTrack> track)
{
    _impl->detach();
    auto* video = track ? track->impl().video() : nullptr;
    if (!video) {
        return;
    }
    // The wake-up holds a weak reference, so a posted one neither keeps a destroyed renderer alive
    // nor touches it.
    std::weak_ptr<Impl> weak = _impl;
    _impl->source = std::move(track);
    _impl->track = rtc::scoped_refptr<webrtc::VideoTrackInterface>(video);
    _impl->sink = std::make_unique<FrameSink>([weak] {
        rtcPostToMain([weak] {
            if (auto impl = weak.lock()) {
                impl->deliver();
            }
        });
    });
    // Set before the sink is attached, so that the first frame is already scaled. The size is kept
    // outside the sink because a new source gets a new sink.
    _impl->sink->setFitSize(_impl->fitSize);
    _impl->track->AddOrUpdateSink(_impl->sink.get(), rtc::VideoSinkWants());
}

void RtcVideoRenderer::setFitSize(QSize size)
{
    _impl->fitSize = size;
    if (_impl->sink) {
        _impl->sink->setFitSize(size);
    }
}

std::shared_ptr<RtcMediaStreamTrack> RtcVideoRenderer::source() const
{
    return _impl->source;
}

QImage RtcVideoRenderer::frame() const
{
    return _impl->frame;
}

int RtcVideoRenderer::videoWidth() const
{
    return _impl->sourceSize.width();
}

int RtcVideoRenderer::videoHeight() const
{
    return _impl->sourceSize.height();
}

quint64 RtcVideoRenderer::framesRendered() const
{
    return _impl->rendered;
}

void RtcVideoRenderer::dispose()
{
    _impl->detach();
    _impl->callbacks = {};
}

}  // namespace zembra
