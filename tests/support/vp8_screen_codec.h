/*
 * Builds the settings for one VP8 stream from a size and a start and a maximum bitrate in kbps,
 * ready to hand to an encoder.
 */
#pragma once

// What the stack tells a VP8 encoder of one screen stream: one layer, no denoising.

#include <api/video_codecs/video_codec.h>
#include <api/video_codecs/video_encoder.h>

namespace zembra::test {

inline webrtc::VideoCodec vp8ScreenCodec(int width, int height, int startKbps, int maxKbps,
                                         webrtc::VideoCodecMode mode = webrtc::VideoCodecMode::kScreensharing)
{
    webrtc::VideoCodec codec;
    codec.codecType = webrtc::kVideoCodecVP8;
    codec.mode = mode;
    // Width and height narrow to 16 bits, so a caller has to pass values from 0 to 65535.
    codec.width = std::uint16_t(width);
    codec.height = std::uint16_t(height);
    codec.maxFramerate = 30;
    codec.startBitrate = unsigned(startKbps);
    codec.minBitrate = 30;
    codec.maxBitrate = unsigned(maxKbps);
    codec.qpMax = 56;
    codec.numberOfSimulcastStreams = 1;
    codec.simulcastStream[0] = {.width = codec.width, .height = codec.height, .maxFramerate = 30,
                                .numberOfTemporalLayers = 1, .maxBitrate = unsigned(maxKbps),
                                .targetBitrate = unsigned(startKbps), .minBitrate = 30, .qpMax = 56, .active = true};
    *codec.VP8() = webrtc::VideoEncoder::GetDefaultVp8Settings();
    // Set after the defaults are copied in, since that assignment replaces the whole VP8 block and
    // would undo them.
    codec.VP8()->denoisingOn = false;
    codec.VP8()->numberOfTemporalLayers = 1;
    return codec;
}

}  // namespace zembra::test
