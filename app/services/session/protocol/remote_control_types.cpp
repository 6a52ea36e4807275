#include "app/services/session/protocol/remote_control_types.h"

namespace zembra {

namespace {

template <typename Enum, std::size_t N>
std::optional<Enum> fromNames(QStringView wanted, const std::array<const char*, N>& names)
{
    for (std::size_t index = 0; index < N; ++index) {
        if (wanted == QLatin1String(names[index])) {
            return Enum(index);
        }
    }
    return std::nullopt;
}

constexpr std::array<const char*, 6> kStateNames{"idle", "connecting", "connected", "reconnecting", "failed", "closed"};
constexpr std::array<const char*, 3> kModeNames{"automatic", "stun", "turn"};
constexpr std::array<const char*, 4> kRouteNames{"checking", "direct", "stun", "turn"};

struct PresetFields {
    const char* name;
    const char* label;
    const char* rangeText;
    int minBitrateBps;
    int maxBitrateBps;
    int fps;
    int maxDimension;
};

// Index order of DesktopVideoQualityPreset::Value.
constexpr std::array<PresetFields, 4> kPresets{{
    {"economy", "Risparmio", "0,5–3 Mbps", 500000, 3000000, 20, 1280},
    {"balanced", "Bilanciata", "1,5–8 Mbps", 1500000, 8000000, 30, 1920},
    {"high", "Alta", "2,5–24 Mbps", 2500000, 24000000, 30, 3840},
    {"maximum", "Massima", "4–30 Mbps", 4000000, 30000000, 30, 3840},
}};

struct CodecFields {
    const char* name;
    const char* label;
    const char* mimeType;
};

constexpr std::array<CodecFields, 2> kCodecs{{
    {"h264", "H.264 software", "video/h264"},
    {"vp8", "VP8", "video/vp8"},
}};

}  // namespace

QString name(RemoteSessionState state)
{
    return QLatin1String(kStateNames[std::size_t(state)]);
}

QString name(IceTransportMode mode)
{
    return QLatin1String(kModeNames[std::size_t(mode)]);
}

QString name(IceTransportRoute route)
{
    return QLatin1String(kRouteNames[std::size_t(route)]);
}

std::optional<RemoteSessionState> remoteSessionStateFromName(QStringView wanted)
{
    return fromNames<RemoteSessionState>(wanted, kStateNames);
}

std::optional<IceTransportMode> iceTransportModeFromName(QStringView wanted)
{
    return fromNames<IceTransportMode>(wanted, kModeNames);
}

std::optional<IceTransportRoute> iceTransportRouteFromName(QStringView wanted)
{
    return fromNames<IceTransportRoute>(wanted, kRouteNames);
}

std::optional<DesktopVideoQualityPreset> DesktopVideoQualityPreset::fromName(QStringView wanted)
{
    for (Value value : values) {
        if (wanted == QLatin1String(kPresets[value].name)) {
            return DesktopVideoQualityPreset(value);
        }
    }
    return std::nullopt;
}

QString DesktopVideoQualityPreset::name() const
{
    return QLatin1String(kPresets[_value].name);
}

QString DesktopVideoQualityPreset::label() const
{
    return QString::fromUtf8(kPresets[_value].label);
}

QString DesktopVideoQualityPreset::rangeText() const
{
    return QString::fromUtf8(kPresets[_value].rangeText);
}

int DesktopVideoQualityPreset::minBitrateBps() const
{
    return kPresets[_value].minBitrateBps;
}

int DesktopVideoQualityPreset::maxBitrateBps() const
{
    return kPresets[_value].maxBitrateBps;
}

int DesktopVideoQualityPreset::fps() const
{
    return kPresets[_value].fps;
}

int DesktopVideoQualityPreset::maxDimension() const
{
    return kPresets[_value].maxDimension;
}

std::optional<DesktopVideoCodec> DesktopVideoCodec::fromName(QStringView wanted)
{
    for (Value value : values) {
        if (wanted == QLatin1String(kCodecs[value].name)) {
            return DesktopVideoCodec(value);
        }
    }
    return std::nullopt;
}

QString DesktopVideoCodec::name() const
{
    return QLatin1String(kCodecs[_value].name);
}

QString DesktopVideoCodec::label() const
{
    return QLatin1String(kCodecs[_value].label);
}

QString DesktopVideoCodec::mimeType() const
{
    return QLatin1String(kCodecs[_value].mimeType);
}

}  // namespace zembra
