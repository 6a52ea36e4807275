#pragma once

// The value sets both ends of a remote-control session share. All of them travel and are
// stored by member name.

#include <QString>
#include <QStringView>
#include <array>
#include <optional>

namespace zembra {

enum class RemoteSessionState { idle, connecting, connected, reconnecting, failed, closed };

// The ICE policy chosen for a session.
enum class IceTransportMode { automatic, stun, turn };

// The route the connection actually takes, read from the selected candidate pair.
enum class IceTransportRoute { checking, direct, stun, turn };

QString name(RemoteSessionState state);
QString name(IceTransportMode mode);
QString name(IceTransportRoute route);

std::optional<RemoteSessionState> remoteSessionStateFromName(QStringView name);
std::optional<IceTransportMode> iceTransportModeFromName(QStringView name);
std::optional<IceTransportRoute> iceTransportRouteFromName(QStringView name);

// The operator's desktop video quality choices.
class DesktopVideoQualityPreset {
public:
    enum Value { economy, balanced, high, maximum };

    constexpr DesktopVideoQualityPreset(Value value) : _value(value) {}

    static constexpr std::array<Value, 4> values{economy, balanced, high, maximum};
    static std::optional<DesktopVideoQualityPreset> fromName(QStringView name);

    constexpr Value value() const { return _value; }
    QString name() const;
    QString label() const;
    QString rangeText() const;
    int minBitrateBps() const;
    int maxBitrateBps() const;
    int fps() const;
    // Longest side of the sent picture in pixels.
    int maxDimension() const;

    constexpr bool operator==(const DesktopVideoQualityPreset&) const = default;

private:
    Value _value;
};

// The codecs of the desktop video track.
class DesktopVideoCodec {
public:
    enum Value { h264, vp8 };

    constexpr DesktopVideoCodec(Value value) : _value(value) {}

    static constexpr std::array<Value, 2> values{h264, vp8};
    static std::optional<DesktopVideoCodec> fromName(QStringView name);

    constexpr Value value() const { return _value; }
    QString name() const;
    QString label() const;
    // The RTP codec's mime type in lower case, as it is compared.
    QString mimeType() const;

    constexpr bool operator==(const DesktopVideoCodec&) const = default;

private:
    Value _value;
};

}  // namespace zembra
