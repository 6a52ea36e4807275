#include "platform/webrtc/rtc_factory.h"

#include <atomic>

#include "platform/errors/errors.h"
#include "platform/webrtc/rtc_internal.h"
#include "platform/webrtc/rtc_packet_socket_factory.h"
#include "platform/webrtc/rtc_screen_encoder_factory.h"
#include "platform/webrtc/rtc_screen_vp8_encoder.h"
#include "platform/webrtc/rtc_screen_pacing.h"
#include "platform/webrtc/rtc_socket_server.h"

#include <api/audio_codecs/builtin_audio_decoder_factory.h>
#include <api/audio_codecs/builtin_audio_encoder_factory.h>
#include <api/create_peerconnection_factory.h>
#include <api/peer_connection_interface.h>
#include <api/task_queue/default_task_queue_factory.h>
#include <api/video_codecs/builtin_video_decoder_factory.h>
#include <api/video_codecs/builtin_video_encoder_factory.h>
#include <media/engine/webrtc_media_engine.h>
#include <modules/audio_device/include/audio_device.h>
#include <modules/audio_processing/include/audio_processing.h>
#include <rtc_base/logging.h>
#include <rtc_base/ssl_adapter.h>
#include <rtc_base/thread.h>
#include <system_wrappers/include/field_trial.h>

#include <QCoreApplication>
#include <QThread>
#include <array>
#include <malloc.h>
#include <mutex>

namespace zembra {

namespace {

// A remote screen that is driven by hand wants the newest picture at once, not a smooth one: a
// playout delay of zero makes the receiver decode and render every frame as soon as it is complete
// instead of holding it for its jitter estimate (≈ 40 ms here, inflated by how much screen frames
// vary in size and encode time). Without the second trial the stack ignores the congestion controller
// the factory is given. The stack keeps a pointer to this text for the life of the process.
constexpr char kFieldTrials[] =
    "WebRTC-ForcePlayoutDelay/min_ms:0,max_ms:0/WebRTC-Bwe-InjectedCongestionController/Enabled/";

// Packets leave at up to this many times the target bitrate (the stack paces a screen at 1.0–1.1):
// a busy screen's frame of ≈ 25 KB is on the wire within ≈ 4 ms instead of ≈ 27.
constexpr double kScreenPacingFactor = 8.0;

std::unique_ptr<RtcFactory>& instanceSlot()
{
    static std::unique_ptr<RtcFactory> slot;
    return slot;
}

}  // namespace

struct RtcFactory::Impl {
    std::unique_ptr<rtc::Thread> network;
    std::unique_ptr<rtc::Thread> worker;
    std::unique_ptr<rtc::Thread> signaling;
    rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory;
    std::array<std::vector<std::weak_ptr<RtcReleasable>>, 5> registry;

    void releaseAll()
    {
        for (auto& objects : registry) {
            // Releasing may register or drop others; work on a copy.
            const auto current = std::exchange(objects, {});
            for (const auto& weak : current) {
                if (auto object = weak.lock()) {
                    object->release();
                }
            }
        }
    }
};

namespace {

// Jobs from the stack's threads are queued on this object, so that shutdown can drop the ones still
// waiting (they hold native references) while the threads that must release them still run.
std::mutex& contextMutex()
{
    static std::mutex mutex;
    return mutex;
}

QObject*& mainContext()
{
    static QObject* context = nullptr;
    return context;
}

}  // namespace

void rtcPostToMain(std::function<void()> job)
{
    std::lock_guard lock(contextMutex());
    if (QObject* context = mainContext()) {
        QMetaObject::invokeMethod(context, std::move(job), Qt::QueuedConnection);
    }
}

void rtcRegister(RtcReleaseRank rank, const std::shared_ptr<RtcReleasable>& object)
{
    auto& objects = RtcFactory::instance().impl().registry[static_cast<size_t>(rank)];
    std::erase_if(objects, [](const auto& weak) { return weak.expired(); });
    objects.push_back(object);
}

webrtc::PeerConnectionFactoryInterface& rtcNativeFactory()
{
    return *RtcFactory::instance().impl().factory;
}

namespace {

std::atomic<bool>& loopbackOnlyFlag()
{
    static std::atomic<bool> flag{false};
    return flag;
}

// Set and read on the Qt main thread only, before a connection is made.
std::optional<QByteArray>& tlsAuthoritiesSetting()
{
    static std::optional<QByteArray> authorities;
    return authorities;
}

webrtc::PeerConnectionFactoryInterface::Options factoryOptions()
{
    webrtc::PeerConnectionFactoryInterface::Options options;
    // Loopback too, so that two peers on one machine (and tests) can connect; with loopback only,
    // every other kind of interface is left out.
    options.network_ignore_mask =
        loopbackOnlyFlag() ? rtc::ADAPTER_TYPE_ETHERNET | rtc::ADAPTER_TYPE_WIFI | rtc::ADAPTER_TYPE_CELLULAR |
                                 rtc::ADAPTER_TYPE_VPN | rtc::ADAPTER_TYPE_ANY | rtc::ADAPTER_TYPE_CELLULAR_2G |
                                 rtc::ADAPTER_TYPE_CELLULAR_3G | rtc::ADAPTER_TYPE_CELLULAR_4G |
                                 rtc::ADAPTER_TYPE_CELLULAR_5G
                           : 0;
    return options;
}

}  // namespace

void RtcFactory::returnFreedMemory()
{
    malloc_trim(0);
}

void RtcFactory::setLoopbackOnly(bool loopbackOnly)
{
    loopbackOnlyFlag() = loopbackOnly;
    if (auto& slot = instanceSlot(); slot && slot->_impl->factory) {
        slot->_impl->factory->SetOptions(factoryOptions());
    }
}

bool RtcFactory::loopbackOnly()
{
    return loopbackOnlyFlag();
}

RtcEncoderCounts RtcFactory::encoderCounts()
{
    return RtcScreenEncoderFactory::counts();
}

void RtcFactory::setTlsAuthorities(std::optional<QByteArray> authorities)
{
    tlsAuthoritiesSetting() = std::move(authorities);
}

std::optional<QByteArray> RtcFactory::tlsAuthorities()
{
    return tlsAuthoritiesSetting();
}

RtcFactory& RtcFactory::instance()
{
    auto& slot = instanceSlot();
    if (!slot) {
        if (QCoreApplication::instance() && QThread::currentThread() != QCoreApplication::instance()->thread()) {
            throw StateError(QStringLiteral("the WebRTC stack is used from the Qt main thread only"));
        }
        slot.reset(new RtcFactory());
        static bool routineAdded = false;
        if (!routineAdded) {
            // The stack's threads must end while Qt and the process are still whole.
            qAddPostRoutine(&RtcFactory::shutdown);
            routineAdded = true;
        }
    }
    return *slot;
}

void RtcFactory::shutdown()
{
    auto& slot = instanceSlot();
    if (!slot) {
        return;
    }
    slot->_impl->releaseAll();
    QObject* context = nullptr;
    {
        std::lock_guard lock(contextMutex());
        context = std::exchange(mainContext(), nullptr);
    }
    delete context;
    slot.reset();
}

RtcFactory::RtcFactory()
    : _impl(std::make_unique<Impl>())
{
    {
        std::lock_guard lock(contextMutex());
        mainContext() = new QObject();
    }
    static bool sslReady = false;
    if (!sslReady) {
        webrtc::field_trial::InitFieldTrialsFromString(kFieldTrials);
        rtc::InitializeSSL();
        sslReady = true;
    }
    // The stack's own log is for its developers; errors only.
    rtc::LogMessage::LogToDebug(rtc::LS_ERROR);
    _impl->network = std::make_unique<rtc::Thread>(std::make_unique<RtcSocketServer>());
    _impl->network->SetName("zembra-rtc-network", nullptr);
    _impl->network->Start();
    _impl->worker = rtc::Thread::Create();
    _impl->worker->SetName("zembra-rtc-worker", nullptr);
    _impl->worker->Start();
    _impl->signaling = rtc::Thread::Create();
    _impl->signaling->SetName("zembra-rtc-signaling", nullptr);
    _impl->signaling->Start();

    webrtc::PeerConnectionFactoryDependencies dependencies;
    dependencies.network_thread = _impl->network.get();
    dependencies.worker_thread = _impl->worker.get();
    dependencies.signaling_thread = _impl->signaling.get();
    dependencies.task_queue_factory = webrtc::CreateDefaultTaskQueueFactory();
    dependencies.call_factory = webrtc::CreateCallFactory();
    dependencies.network_controller_factory = std::make_unique<RtcScreenPacingFactory>(kScreenPacingFactor);
    dependencies.packet_socket_factory = std::make_unique<RtcPacketSocketFactory>(_impl->network->socketserver());

    cricket::MediaEngineDependencies media;
    media.task_queue_factory = dependencies.task_queue_factory.get();
    // No audio is ever sent; the dummy device keeps the voice engine from opening a sound card.
    media.adm = _impl->worker->BlockingCall([&] {
        return webrtc::AudioDeviceModule::Create(webrtc::AudioDeviceModule::kDummyAudio, media.task_queue_factory);
    });
    media.audio_encoder_factory = webrtc::CreateBuiltinAudioEncoderFactory();
    media.audio_decoder_factory = webrtc::CreateBuiltinAudioDecoderFactory();
    media.audio_processing = webrtc::AudioProcessingBuilder().Create();
    media.video_encoder_factory = std::make_unique<RtcScreenEncoderFactory>(
        std::make_unique<RtcScreenVp8EncoderFactory>(webrtc::CreateBuiltinVideoEncoderFactory()));
    media.video_decoder_factory = webrtc::CreateBuiltinVideoDecoderFactory();
    auto adm = media.adm;
    dependencies.media_engine = cricket::CreateMediaEngine(std::move(media));

    _impl->factory = webrtc::CreateModularPeerConnectionFactory(std::move(dependencies));
    _impl->worker->BlockingCall([&] { adm = nullptr; });
    if (!_impl->factory) {
        throw PlatformError(QStringLiteral("webrtc"), QStringLiteral("WebRTC factory could not be created"));
    }
    _impl->factory->SetOptions(factoryOptions());
}

RtcFactory::~RtcFactory()
{
    _impl->factory = nullptr;
    _impl->signaling->Stop();
    _impl->worker->Stop();
    _impl->network->Stop();
    _impl->signaling.reset();
    _impl->worker.reset();
    _impl->network.reset();
}

QList<RtcCodecCapability> RtcFactory::senderCapabilities(RtcMediaKind kind) const
{
    const auto capabilities = _impl->factory->GetRtpSenderCapabilities(
        kind == RtcMediaKind::video ? cricket::MEDIA_TYPE_VIDEO : cricket::MEDIA_TYPE_AUDIO);
    QList<RtcCodecCapability> codecs;
    for (const auto& codec : capabilities.codecs) {
        RtcCodecCapability capability{.mimeType = rtcText(codec.mime_type())};
        if (codec.clock_rate) {
            capability.clockRate = *codec.clock_rate;
        }
        if (codec.num_channels) {
            capability.channels = *codec.num_channels;
        }
        QStringList parameters;
        for (const auto& [key, value] : codec.parameters) {
            parameters << rtcText(key) + QLatin1Char('=') + rtcText(value);
        }
        capability.sdpFmtpLine = parameters.join(QLatin1Char(';'));
        codecs << capability;
    }
    return codecs;
}

}  // namespace zembra
