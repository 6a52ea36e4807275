#include "platform/webrtc/rtc_screen_vp8_encoder.h"

#include "platform/webrtc/rtc_screen_change_map.h"

#include <absl/strings/match.h>
#include <media/base/media_constants.h>
#include <api/video/video_frame.h>
#include <api/video_codecs/video_codec.h>
#include <api/video_codecs/video_encoder.h>
#include <modules/video_coding/codecs/interface/libvpx_interface.h>
#include <modules/video_coding/codecs/vp8/include/vp8.h>
#include <modules/video_coding/codecs/vp8/libvpx_vp8_encoder.h>

#include <algorithm>

namespace zembra {

namespace {

// libvpx as the stack calls it, with the blocks to code set before every frame it encodes.
class MappedLibvpx : public webrtc::LibvpxInterface {
public:
    // The map for the frames encoded from now on, `columns` × `rows` blocks; null codes every block.
    void setMap(const std::vector<std::uint8_t>* map, int columns, int rows)
    {
        _map = map;
        _columns = columns;
        _rows = rows;
    }

    vpx_codec_err_t codec_encode(vpx_codec_ctx_t* ctx, const vpx_image_t* img, vpx_codec_pts_t pts, uint64_t duration,
                                 vpx_enc_frame_flags_t flags, uint64_t deadline) const override
    {
        if (img) {
            const unsigned columns = (img->d_w + 15) / 16;
            const unsigned rows = (img->d_h + 15) / 16;
            const bool fits = _map && columns == unsigned(_columns) && rows == unsigned(_rows);
            // A map of another size would be refused; then every block is coded.
            vpx_active_map_t active{fits ? const_cast<unsigned char*>(_map->data()) : nullptr, rows, columns};
            _base->codec_control(ctx, VP8E_SET_ACTIVEMAP, &active);
        }
        return _base->codec_encode(ctx, img, pts, duration, flags, deadline);
    }

    vpx_image_t* img_alloc(vpx_image_t* img, vpx_img_fmt_t fmt, unsigned int d_w, unsigned int d_h,
                           unsigned int align) const override
    {
        return _base->img_alloc(img, fmt, d_w, d_h, align);
    }
    vpx_image_t* img_wrap(vpx_image_t* img, vpx_img_fmt_t fmt, unsigned int d_w, unsigned int d_h,
                          unsigned int stride_align, unsigned char* img_data) const override
    {
        return _base->img_wrap(img, fmt, d_w, d_h, stride_align, img_data);
    }
    void img_free(vpx_image_t* img) const override { _base->img_free(img); }
    vpx_codec_err_t codec_enc_config_set(vpx_codec_ctx_t* ctx, const vpx_codec_enc_cfg_t* cfg) const override
    {
        return _base->codec_enc_config_set(ctx, cfg);
    }
    vpx_codec_err_t codec_enc_config_default(vpx_codec_iface_t* iface, vpx_codec_enc_cfg_t* cfg,
                                             unsigned int usage) const override
    {
        return _base->codec_enc_config_default(iface, cfg, usage);
    }
    vpx_codec_err_t codec_enc_init(vpx_codec_ctx_t* ctx, vpx_codec_iface_t* iface, const vpx_codec_enc_cfg_t* cfg,
                                   vpx_codec_flags_t flags) const override
    {
        return _base->codec_enc_init(ctx, iface, cfg, flags);
    }
    vpx_codec_err_t codec_enc_init_multi(vpx_codec_ctx_t* ctx, vpx_codec_iface_t* iface, vpx_codec_enc_cfg_t* cfg,
                                         int num_enc, vpx_codec_flags_t flags, vpx_rational_t* dsf) const override
    {
        return _base->codec_enc_init_multi(ctx, iface, cfg, num_enc, flags, dsf);
    }
    vpx_codec_err_t codec_destroy(vpx_codec_ctx_t* ctx) const override { return _base->codec_destroy(ctx); }
    vpx_codec_err_t codec_control(vpx_codec_ctx_t* ctx, vp8e_enc_control_id id, uint32_t param) const override
    {
        return _base->codec_control(ctx, id, param);
    }
    vpx_codec_err_t codec_control(vpx_codec_ctx_t* ctx, vp8e_enc_control_id id, int param) const override
    {
        return _base->codec_control(ctx, id, param);
    }
    vpx_codec_err_t codec_control(vpx_codec_ctx_t* ctx, vp8e_enc_control_id id, int* param) const override
    {
        return _base->codec_control(ctx, id, param);
    }
    vpx_codec_err_t codec_control(vpx_codec_ctx_t* ctx, vp8e_enc_control_id id, vpx_roi_map* param) const override
    {
        return _base->codec_control(ctx, id, param);
    }
    vpx_codec_err_t codec_control(vpx_codec_ctx_t* ctx, vp8e_enc_control_id id, vpx_active_map* param) const override
    {
        return _base->codec_control(ctx, id, param);
    }
    vpx_codec_err_t codec_control(vpx_codec_ctx_t* ctx, vp8e_enc_control_id id, vpx_scaling_mode* param) const override
    {
        return _base->codec_control(ctx, id, param);
    }
    vpx_codec_err_t codec_control(vpx_codec_ctx_t* ctx, vp8e_enc_control_id id, vpx_svc_extra_cfg_t* param) const override
    {
        return _base->codec_control(ctx, id, param);
    }
    vpx_codec_err_t codec_control(vpx_codec_ctx_t* ctx, vp8e_enc_control_id id, vpx_svc_frame_drop_t* param) const override
    {
        return _base->codec_control(ctx, id, param);
    }
    vpx_codec_err_t codec_control(vpx_codec_ctx_t* ctx, vp8e_enc_control_id id, void* param) const override
    {
        return _base->codec_control(ctx, id, param);
    }
    vpx_codec_err_t codec_control(vpx_codec_ctx_t* ctx, vp8e_enc_control_id id, vpx_svc_layer_id_t* param) const override
    {
        return _base->codec_control(ctx, id, param);
    }
    vpx_codec_err_t codec_control(vpx_codec_ctx_t* ctx, vp8e_enc_control_id id,
                                  vpx_svc_ref_frame_config_t* param) const override
    {
        return _base->codec_control(ctx, id, param);
    }
    vpx_codec_err_t codec_control(vpx_codec_ctx_t* ctx, vp8e_enc_control_id id,
                                  vpx_svc_spatial_layer_sync_t* param) const override
    {
        return _base->codec_control(ctx, id, param);
    }
    vpx_codec_err_t codec_control(vpx_codec_ctx_t* ctx, vp8e_enc_control_id id, vpx_rc_funcs_t* param) const override
    {
        return _base->codec_control(ctx, id, param);
    }
    const vpx_codec_cx_pkt_t* codec_get_cx_data(vpx_codec_ctx_t* ctx, vpx_codec_iter_t* iter) const override
    {
        return _base->codec_get_cx_data(ctx, iter);
    }
    const char* codec_error_detail(vpx_codec_ctx_t* ctx) const override { return _base->codec_error_detail(ctx); }
    const char* codec_error(vpx_codec_ctx_t* ctx) const override { return _base->codec_error(ctx); }
    const char* codec_err_to_string(vpx_codec_err_t err) const override { return _base->codec_err_to_string(err); }

private:
    std::unique_ptr<webrtc::LibvpxInterface> _base = webrtc::LibvpxInterface::Create();
    const std::vector<std::uint8_t>* _map = nullptr;
    int _columns = 0;
    int _rows = 0;
};

// Whether a stream's frames are coded against a picture the previous frame always refreshed: one
// stream of one layer. Only then is a block left out the same as the block the receiver has.
bool codesAgainstLastFrame(const webrtc::VideoCodec& codec)
{
    return codec.mode == webrtc::VideoCodecMode::kScreensharing && codec.codecType == webrtc::kVideoCodecVP8 &&
           codec.numberOfSimulcastStreams <= 1 && codec.VP8().numberOfTemporalLayers <= 1 &&
           (codec.numberOfSimulcastStreams == 0 || codec.simulcastStream[0].numberOfTemporalLayers <= 1);
}

// The cores libvpx may spread a screen's frames over. Its threads wait for each other row by row by
// spinning: on a still screen, whose frames are a few changed blocks, that costs several times the
// frame's own work and makes it no faster. One thread codes a moving full HD screen well within the
// frame interval; larger screens keep the stack's choice.
webrtc::VideoEncoder::Settings screenSettings(const webrtc::VideoCodec& codec, const webrtc::VideoEncoder::Settings& settings)
{
    constexpr int kOneThreadPixels = 1920 * 1088;
    webrtc::VideoEncoder::Settings screen = settings;
    if (int(codec.width) * int(codec.height) <= kOneThreadPixels) {
        screen.number_of_cores = 1;
    }
    return screen;
}

class ScreenVp8Encoder : public webrtc::VideoEncoder, private webrtc::EncodedImageCallback {
public:
    ScreenVp8Encoder()
    {
        auto libvpx = std::make_unique<MappedLibvpx>();
        _libvpx = libvpx.get();
        _base = std::make_unique<webrtc::LibvpxVp8Encoder>(std::move(libvpx), webrtc::VP8Encoder::Settings());
    }

    void SetFecControllerOverride(webrtc::FecControllerOverride* fecControllerOverride) override
    {
        _base->SetFecControllerOverride(fecControllerOverride);
    }

    int InitEncode(const webrtc::VideoCodec* codec, const Settings& settings) override
    {
        _mapped = codec && codesAgainstLastFrame(*codec);
        _changes = RtcScreenChangeMap();
        return _base->InitEncode(codec, _mapped ? screenSettings(*codec, settings) : settings);
    }

    int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) override
    {
        _callback = callback;
        return _base->RegisterEncodeCompleteCallback(callback ? this : nullptr);
    }

    int32_t Release() override { return _base->Release(); }

    int32_t Encode(const webrtc::VideoFrame& frame, const std::vector<webrtc::VideoFrameType>* frameTypes) override
    {
        rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer = frame.video_frame_buffer();
        if (!_mapped || !buffer || buffer->type() != webrtc::VideoFrameBuffer::Type::kI420) {
            _libvpx->setMap(nullptr, 0, 0);
            return _base->Encode(frame, frameTypes);
        }
        _encodingUs = frame.timestamp_us();
        const std::vector<std::uint8_t>& map = _changes.next(buffer->ToI420(), _encodingUs);
        const bool keyAsked = frameTypes && std::find(frameTypes->begin(), frameTypes->end(),
                                                      webrtc::VideoFrameType::kVideoFrameKey) != frameTypes->end();
        _libvpx->setMap(_changes.all() || keyAsked ? nullptr : &map, _changes.columns(), _changes.rows());
        // libvpx puts out the frame before Encode returns.
        _output = false;
        const int32_t result = _base->Encode(frame, frameTypes);
        _libvpx->setMap(nullptr, 0, 0);
        if (_output) {
            _changes.sent();
        }
        return result;
    }

    void SetRates(const RateControlParameters& parameters) override { _base->SetRates(parameters); }
    void OnPacketLossRateUpdate(float packetLossRate) override { _base->OnPacketLossRateUpdate(packetLossRate); }
    void OnRttUpdate(int64_t rttMs) override { _base->OnRttUpdate(rttMs); }
    void OnLossNotification(const LossNotification& lossNotification) override
    {
        _base->OnLossNotification(lossNotification);
    }
    EncoderInfo GetEncoderInfo() const override { return _base->GetEncoderInfo(); }

private:
    Result OnEncodedImage(const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo* info) override
    {
        _output = true;
        if (_mapped && image._frameType == webrtc::VideoFrameType::kVideoFrameKey) {
            _changes.keyFrame(_encodingUs);
        }
        return _callback->OnEncodedImage(image, info);
    }

    void OnDroppedFrame(DropReason reason) override { _callback->OnDroppedFrame(reason); }

    MappedLibvpx* _libvpx = nullptr;
    std::unique_ptr<webrtc::VideoEncoder> _base;
    webrtc::EncodedImageCallback* _callback = nullptr;
    bool _mapped = false;
    RtcScreenChangeMap _changes;
    std::int64_t _encodingUs = 0;
    bool _output = false;
};

}  // namespace

std::unique_ptr<webrtc::VideoEncoder> RtcScreenVp8EncoderFactory::CreateVideoEncoder(const webrtc::SdpVideoFormat& format)
{
    if (absl::EqualsIgnoreCase(format.name, cricket::kVp8CodecName)) {
        return std::make_unique<ScreenVp8Encoder>();
    }
    return base().CreateVideoEncoder(format);
}

}  // namespace zembra
