/*
 * Turns the WebRTC layer's enums into their standard names and reads or writes its value types as
 * JSON. The readers check the shape of a map before they use it and throw FormatError at the first
 * thing they can't accept, so a caller gets a complete value or none. An RTC configuration is read
 * from the outside in, with its server entries handed to the server reader. The display reader
 * starts from the struct's defaults and overrides what the constraints name.
 */
#include "platform/webrtc/rtc_types.h"

#include "platform/errors/errors.h"
#include "platform/json/json_read.h"

namespace zembra {

QString rtcName(RtcSignalingState state)
{
    switch (state) {
    case RtcSignalingState::stable: return QStringLiteral("stable");
    case RtcSignalingState::haveLocalOffer: return QStringLiteral("have-local-offer");
    case RtcSignalingState::haveLocalPrAnswer: return QStringLiteral("have-local-pranswer");
    case RtcSignalingState::haveRemoteOffer: return QStringLiteral("have-remote-offer");
    case RtcSignalingState::haveRemotePrAnswer: return QStringLiteral("have-remote-pranswer");
    case RtcSignalingState::closed: return QStringLiteral("closed");
    }
    // Reached just for a value outside the enum, such as one cast from an integer; the result is
    // then a null string. As the switch has no default label, a compiler can warn when a new
    // enumerator lacks a case. The other overloads follow the same pattern.
    return {};
}

QString rtcName(RtcPeerConnectionState state)
{
    switch (state) {
    case RtcPeerConnectionState::newState: return QStringLiteral("new");
    case RtcPeerConnectionState::connecting: return QStringLiteral("connecting");
    case RtcPeerConnectionState::connected: return QStringLiteral("connected");
    case RtcPeerConnectionState::disconnected: return QStringLiteral("disconnected");
    case RtcPeerConnectionState::failed: return QStringLiteral("failed");
    case RtcPeerConnectionState::closed: return QStringLiteral("closed");
    }
    return {};
}

QString rtcName(RtcIceConnectionState state)
{
    switch (state) {
    case RtcIceConnectionState::newState: return QStringLiteral("new");
    case RtcIceConnectionState::checking: return QStringLiteral("checking");
    case RtcIceConnectionState::connected: return QStringLiteral("connected");
    case RtcIceConnectionState::completed: return QStringLiteral("completed");
    case RtcIceConnectionState::disconnected: return QStringLiteral("disconnected");
    case RtcIceConnectionState::failed: return QStringLiteral("failed");
    case RtcIceConnectionState::closed: return QStringLiteral("closed");
    }
    return {};
}

QString rtcName(RtcIceGatheringState state)
{
    switch (state) {
    case RtcIceGatheringState::newState: return QStringLiteral("new");
    case RtcIceGatheringState::gathering: return QStringLiteral("gathering");
    case RtcIceGatheringState::complete: return QStringLiteral("complete");
    }
    return {};
}

QString rtcName(RtcDataChannelState state)
{
    switch (state) {
    case RtcDataChannelState::connecting: return QStringLiteral("connecting");
    case RtcDataChannelState::open: return QStringLiteral("open");
    case RtcDataChannelState::closing: return QStringLiteral("closing");
    case RtcDataChannelState::closed: return QStringLiteral("closed");
    }
    return {};
}

QString rtcName(RtcDegradationPreference preference)
{
    switch (preference) {
    case RtcDegradationPreference::disabled: return QStringLiteral("disabled");
    case RtcDegradationPreference::maintainFramerate: return QStringLiteral("maintain-framerate");
    case RtcDegradationPreference::maintainResolution: return QStringLiteral("maintain-resolution");
    case RtcDegradationPreference::balanced: return QStringLiteral("balanced");
    }
    return {};
}

QString rtcName(RtcPriority priority)
{
    switch (priority) {
    case RtcPriority::veryLow: return QStringLiteral("very-low");
    case RtcPriority::low: return QStringLiteral("low");
    case RtcPriority::medium: return QStringLiteral("medium");
    case RtcPriority::high: return QStringLiteral("high");
    }
    return {};
}

RtcIceServer RtcIceServer::fromJson(const nlohmann::ordered_json& map)
{
    if (!map.is_object()) {
        throw FormatError(QStringLiteral("ICE server entry is not a map"));
    }
    RtcIceServer server;
    const Json* urls = json::member(map, "urls");
    // A single text and a list of texts both end up as a list, so "stun:a" and ["stun:a"] give the
    // same server.
    if (urls && urls->is_string()) {
        server.urls << json::textForm(*urls);
    } else if (urls && urls->is_array()) {
        for (const Json& url : *urls) {
            // One entry of another type refuses the whole server instead of being skipped.
            if (!url.is_string()) {
                throw FormatError(QStringLiteral("ICE server URL is not a text"));
            }
            server.urls << json::textForm(url);
        }
    }
    // Catches a missing "urls", an empty list and a value that is neither text nor list, since
    // none of these added an entry above.
    if (server.urls.isEmpty()) {
        throw FormatError(QStringLiteral("ICE server entry has no URL"));
    }
    server.username = json::text(map, "username");
    server.credential = json::text(map, "credential");
    return server;
}

RtcConfiguration RtcConfiguration::fromJson(const nlohmann::ordered_json& map)
{
    if (!map.is_object()) {
        throw FormatError(QStringLiteral("ICE configuration is not a map"));
    }
    RtcConfiguration configuration;
    // Without "iceServers" the list stays empty and the configuration is still valid; a value that
    // is present must be a list.
    if (const Json* servers = json::member(map, "iceServers")) {
        if (!servers->is_array()) {
            throw FormatError(QStringLiteral("iceServers is not a list"));
        }
        for (const Json& server : *servers) {
            // A FormatError from one entry passes straight through, so a single bad server rejects
            // the whole configuration.
            configuration.iceServers << RtcIceServer::fromJson(server);
        }
    }
    const QString policy = json::text(map, "iceTransportPolicy", QStringLiteral("all"));
    // "all" needs no assignment because it is the member's default. Other texts are refused, so a
    // misspelt "relay" can't quietly allow direct connections.
    if (policy == QLatin1String("relay")) {
        configuration.iceTransportPolicy = RtcIceTransportPolicy::relay;
    } else if (policy != QLatin1String("all")) {
        throw FormatError(QStringLiteral("unknown iceTransportPolicy: ") + policy);
    }
    // Checked but not stored: the result has no field for it, as there is just one accepted value.
    const QString semantics = json::text(map, "sdpSemantics", QStringLiteral("unified-plan"));
    if (semantics != QLatin1String("unified-plan")) {
        throw FormatError(QStringLiteral("unsupported sdpSemantics: ") + semantics);
    }
    return configuration;
}

nlohmann::ordered_json RtcStatsReport::toJson() const
{
    // Each inner pair starts with a string, so the JSON library builds an object here, not a list
    // of lists. The ordered type keeps these three keys in front of the members added below.
    nlohmann::ordered_json map = {{"id", id.toStdString()}, {"type", type.toStdString()}, {"timestamp", timestamp}};
    for (const auto& [key, value] : values.items()) {
        // Assignment by key: a member named like one of the three header keys would replace that
        // value but keep its place in the order.
        map[key] = value;
    }
    return map;
}

RtcDisplayCaptureOptions RtcDisplayCaptureOptions::fromConstraints(const nlohmann::ordered_json& constraints)
{
    if (!constraints.is_object()) {
        throw FormatError(QStringLiteral("display constraints are not a map"));
    }
    RtcDisplayCaptureOptions options;
    const Json* video = json::member(constraints, "video");
    // A missing "video" and a plain true both give the default options, which are the whole root
    // window at 30 frames per second without a cursor. An explicit false is an error, as there
    // would be nothing to capture.
    if (!video || video->is_boolean()) {
        if (video && !video->get<bool>()) {
            throw FormatError(QStringLiteral("display capture without video"));
        }
        return options;
    }
    if (!video->is_object()) {
        throw FormatError(QStringLiteral("video constraints are not a map"));
    }
    // The test is against "never", so "always" and any other text turn the cursor on, while a
    // missing key leaves it off.
    options.cursor = json::text(*video, "cursor", QStringLiteral("never")) != QLatin1String("never");
    if (const Json* device = json::member(*video, "deviceId")) {
        // Both {"exact": "7"} and a bare "7" select the screen with id "7".
        options.screenId = device->is_object() ? json::text(*device, "exact") : json::textForm(*device);
    }
    if (const Json* mandatory = json::member(*video, "mandatory")) {
        if (const auto rate = json::number(*mandatory, "frameRate")) {
            // Zero is refused and 120 is still accepted. The check comes before the assignment,
            // and without a "frameRate" the default of 30 stays.
            if (*rate <= 0 || *rate > 120) {
                throw FormatError(QStringLiteral("frameRate out of range"));
            }
            options.frameRate = *rate;
        }
    }
    return options;
}

}  // namespace zembra
