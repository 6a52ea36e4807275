#include "app/widgets/file_transfer_texts.h"

#include <cmath>

namespace zembra {

QString formatFileSize(qint64 bytes)
{
    if (bytes < 1024) {
        return QString::number(bytes) + QStringLiteral(" B");
    }
    if (bytes < 1024 * 1024) {
        return QString::number(double(bytes) / 1024.0, 'f', 1) + QStringLiteral(" KB");
    }
    return QString::number(double(bytes) / (1024.0 * 1024.0), 'f', 1) + QStringLiteral(" MB");
}

QString fileTransferPhaseWord(FileTransferPhase phase, bool outgoing)
{
    switch (phase) {
    case FileTransferPhase::waitingForApproval:
        return outgoing ? QStringLiteral("Invio file in attesa") : QStringLiteral("Richiesta file in attesa");
    case FileTransferPhase::transferring:
        return outgoing ? QStringLiteral("Invio file") : QStringLiteral("Ricezione file");
    case FileTransferPhase::completed:
        return outgoing ? QStringLiteral("File inviato") : QStringLiteral("File ricevuto");
    case FileTransferPhase::failed:
        return outgoing ? QStringLiteral("Invio non riuscito") : QStringLiteral("Ricezione non riuscita");
    }
    return {};
}

QString fileTransferPercentText(double fraction)
{
    return QString::number(std::llround(fraction * 100.0)) + QLatin1Char('%');
}

}  // namespace zembra
