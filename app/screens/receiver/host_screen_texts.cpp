#include "app/screens/receiver/host_screen_texts.h"

#include <QStringList>

namespace zembra {

QString formatOnlineSince(const QDateTime& localTime, int microsecondOfMillisecond)
{
    QString text = localTime.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    if (microsecondOfMillisecond != 0) {
        text += QStringLiteral("%1").arg(microsecondOfMillisecond, 3, 10, QLatin1Char('0'));
    }
    return text;
}

QString hostStatsText(const HostStats& stats)
{
    if (stats.previewing) {
        return QStringLiteral("Anteprima JPEG · avvio video WebRTC");
    }
    const auto number = [](const std::optional<int>& value) {
        return value ? QString::number(*value) : QStringLiteral("—");
    };
    if (stats.transport == QLatin1String(kWebRtcVideoTransport)) {
        return QStringLiteral("Video WebRTC · ") + number(stats.frameRate) + QStringLiteral(" fps · ") +
               number(stats.bitrateKbps) + QStringLiteral(" kbps · ") + number(stats.frameWidth) + QStringLiteral("×") +
               number(stats.frameHeight);
    }
    return QStringLiteral("JPEG/DataChannel · ") + QString::number(stats.framesEncoded) + QStringLiteral(" frame · qualità ") +
           QString::number(stats.jpegQuality) + QStringLiteral(" · max ") + QString::number(stats.maxDimension) +
           QStringLiteral("px");
}

MacPermissionAnswer readMacPermissionAnswer(const Json& answer)
{
    if (!answer.is_object() || !answer.contains("screen") || !answer.contains("input")) {
        return {.message = QStringLiteral("Stato autorizzazioni Mac non disponibile.")};
    }
    QStringList missing;
    if (!json::flag(answer, "screen")) {
        missing << QStringLiteral("Registrazione schermo");
    }
    if (!json::flag(answer, "input")) {
        missing << QStringLiteral("Accessibilità");
    }
    if (missing.isEmpty()) {
        return {};
    }
    return {.message = QStringLiteral("Per usare il controllo remoto, abilita ") + missing.join(QStringLiteral(" e "))
                       + QStringLiteral(" per Zembra in Impostazioni di Sistema → Privacy e sicurezza. Se richiesto da "
                                        "macOS, riapri il QS.")};
}

}  // namespace zembra
