#pragma once

// What both file-transfer endpoints share: the progress and offer values, the wire limits and the
// cleaning of peer-supplied file names.

#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <qcoro6/qcoro/qcoroasyncgenerator.h>

#include <chrono>
#include <functional>

namespace zembra {

enum class FileTransferPhase { waitingForApproval, transferring, completed, failed };

struct FileTransferProgress {
    QString name;
    qint64 transferredBytes = 0;
    qint64 sizeBytes = 0;
    FileTransferPhase phase = FileTransferPhase::waitingForApproval;
    bool outgoing = false;

    // Share of the file done, 0..1; an empty file counts as done.
    double fraction() const;
};

struct FileTransferOffer {
    QString name;
    qint64 sizeBytes = 0;
};

using FileTransferProgressCallback = std::function<void(const FileTransferProgress&)>;

// A file as the sender reads it: byte blocks of any length, in file order. Dropping the generator
// stops the reading.
using PeerFileByteStream = QCoro::AsyncGenerator<QByteArray>;

// Both sides refuse larger files.
inline constexpr qint64 kPeerFileMaxBytes = 536'870'912;

// One data message at most; small enough to keep a data channel's queue responsive.
inline constexpr qsizetype kPeerFileChunkBytes = 16'384;

// A sender pauses while this much is queued: about 20 ms of data-channel throughput here, so the
// stack does not run dry between two looks at the buffer, and never a large backlog in memory.
inline constexpr quint64 kPeerFileMaxBufferedBytes = 524'288;
// The channel reports when its queue has drained to this level, so a paused sender resumes with
// most of the allowance still queued (a few pieces' room) instead of waiting for its next poll.
inline constexpr quint64 kPeerFileBufferLowBytes = kPeerFileMaxBufferedBytes - 4 * kPeerFileChunkBytes;

// What a progress bar can show: the sender reports at most this often, and a screen redraws the
// receiving side's reports (one per piece) at this pace.
inline constexpr std::chrono::milliseconds kPeerFileProgressInterval{150};

// Any text as a name: keep only a plain file name that is safe in one folder.
QString cleanFileName(const QString& name);
// The same without cutting a path: every character of the name stays, "/" and "\" as "_" like
// the other characters a name cannot hold.
QString cleanWholeFileName(const QString& name);

// A peer's name for a file, cleaned, and with no leading dot: a peer does not get to plant a
// hidden file in the folder the person chose.
QString sanitizePeerFileName(const QString& name);

// The name tried for the `number`-th collision: "report.pdf", "report (1).pdf", ... kept within
// a file name's length.
QString peerFileNameVariant(const QString& name, int number);

// Whether a transfer id received from a peer may name a part file.
bool isValidPeerTransferId(const QString& id);

namespace peer_file_messages {
inline constexpr const char* offer = "FileTransferOffer";
inline constexpr const char* accepted = "FileTransferAccepted";
inline constexpr const char* rejected = "FileTransferRejected";
inline constexpr const char* start = "FileTransferStart";
inline constexpr const char* complete = "FileTransferComplete";
inline constexpr const char* finished = "FileTransferFinished";
inline constexpr const char* failed = "FileTransferFailed";
inline constexpr const char* cancel = "FileTransferCancel";
}  // namespace peer_file_messages

}  // namespace zembra
