#pragma once

#include "platform/webrtc/rtc_media.h"

#include <QImage>
#include <QSize>
#include <functional>
#include <memory>

namespace zembra {

// Turns a video track into pictures for the UI: frames are converted off the main thread and only the
// latest one is handed over, so a slow UI skips frames instead of queueing them.
class RtcVideoRenderer {
public:
    struct Callbacks {
        std::function<void(const QImage&)> onFrame;
        std::function<void(QSize)> onResize;
        std::function<void()> onFirstFrame;
    };

    RtcVideoRenderer();
    ~RtcVideoRenderer();
    RtcVideoRenderer(const RtcVideoRenderer&) = delete;
    RtcVideoRenderer& operator=(const RtcVideoRenderer&) = delete;

    void setCallbacks(Callbacks callbacks);
    // A video track to show; null detaches.
    void setSource(std::shared_ptr<RtcMediaStreamTrack> track);
    std::shared_ptr<RtcMediaStreamTrack> source() const;

    // Pictures are scaled on the stack's render thread to fit inside this size in pixels, keeping their
    // aspect and never enlarged, so that the UI only copies them; empty keeps the source size.
    void setFitSize(QSize size);

    // The latest picture (at the fit size when one is set), null before the first frame.
    QImage frame() const;
    // The source's size, whatever the fit size.
    int videoWidth() const;
    int videoHeight() const;
    quint64 framesRendered() const;

    // Detaches and drops any picture in flight. Idempotent.
    void dispose();

    struct Impl;

private:
    std::shared_ptr<Impl> _impl;
};

}  // namespace zembra
