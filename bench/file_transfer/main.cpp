// Throughput of peer file transfer between two processes on loopback, against the same bytes as
// raw 16 KiB messages on a bare reliable data channel and over a plain TCP socket. With
// --raw-only it measures just the raw channel paced like the file sender, both ways: the
// reference of the whole-app benchmark.
//
// The first process plays the operator's viewer, the second (started with --host PORT) the
// receiver's host: it opens the channels and makes the offer. Signalling and the harness's own
// messages travel as JSON lines over a loopback TCP control connection.

#include "app/services/session/transfer/peer_file_transfer_host.h"
#include "app/services/session/transfer/peer_file_transfer_sender.h"
#include "platform/async/async.h"
#include "platform/errors/errors.h"
#include "platform/json/json_read.h"
#include "platform/webrtc/rtc_factory.h"
#include "tests/support/generated_file.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <algorithm>
#include <map>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

using namespace std::chrono_literals;
using namespace zembra;
using zembra::test::fileDigest;
using zembra::test::generatedFile;
using zembra::test::patternBytes;
using zembra::test::patternDigest;

namespace {

// Large enough that start-up and the approval round trip vanish in the figure; --bytes sets
// another before anything runs.
qint64 payloadBytes = 256LL * 1024 * 1024;
// What a file reader hands over at a time.
constexpr qint64 kReadBlockBytes = 1024 * 1024;
// The raw reference keeps the channel's queue well filled, so only the stack limits it.
constexpr quint64 kRawHighWater = 4 * 1024 * 1024;
constexpr quint64 kRawLowThreshold = 1024 * 1024;

// How long one payload may take: over a thin link, minutes.
std::chrono::milliseconds payloadLimit()
{
    return std::max<std::chrono::milliseconds>(300s, std::chrono::seconds(payloadBytes / (50 * 1024)));
}

// The payload, made block by block as it is read, so that it is never held whole.
PeerFileByteStream payloadStream()
{
    return generatedFile(payloadBytes, kReadBlockBytes);
}

QString payloadDigest()
{
    return QString::fromLatin1(patternDigest(payloadBytes).toHex());
}

QString storedDigest(const QString& path)
{
    return QString::fromLatin1(fileDigest(path).toHex());
}

// The only file of a folder, or empty.
QString storedFile(const QString& folder)
{
    const QStringList entries = QDir(folder).entryList(QDir::Files | QDir::Hidden);
    return entries.size() == 1 ? QDir(folder).filePath(entries.front()) : QString();
}

double mibPerSecond(qint64 bytes, qint64 nanoseconds)
{
    return (static_cast<double>(bytes) / (1024.0 * 1024.0)) / (static_cast<double>(nanoseconds) / 1e9);
}

// JSON lines over the control connection; a message is awaited by its "kind".
class ControlLink {
public:
    explicit ControlLink(QTcpSocket* socket) : _socket(socket)
    {
        QObject::connect(_socket, &QTcpSocket::readyRead, _socket, [this] {
            while (_socket->canReadLine()) {
                const Json message = json::parseObject(_socket->readLine().trimmed());
                const std::string kind = message.value("kind", "");
                if (kind == "sdp" || kind == "ice") {
                    if (onSignal) {
                        onSignal(message);
                    }
                    continue;
                }
                if (auto waiting = _waiting.find(kind); waiting != _waiting.end()) {
                    Completer<Json> completer = waiting->second;
                    _waiting.erase(waiting);
                    completer.complete(message);
                } else {
                    _early.emplace(kind, message);
                }
            }
        });
    }

    void send(const Json& message)
    {
        _socket->write(json::toBytes(message) + '\n');
        _socket->flush();
    }

    QCoro::Task<Json> next(const std::string& kind)
    {
        if (auto early = _early.find(kind); early != _early.end()) {
            Json message = early->second;
            _early.erase(early);
            co_return message;
        }
        Completer<Json> completer;
        _waiting.emplace(kind, completer);
        completer.failAfter(payloadLimit(), QString::fromStdString(kind));
        co_return co_await completer;
    }

    std::function<void(const Json&)> onSignal;

private:
    QTcpSocket* _socket;
    std::map<std::string, Completer<Json>> _waiting;
    std::multimap<std::string, Json> _early;
};

// One side's peer connection, signalled through the control link.
class BenchPeer {
public:
    explicit BenchPeer(ControlLink& link) : _link(link)
    {
        RtcPeerConnection::Callbacks callbacks;
        callbacks.onIceCandidate = [this](const RtcIceCandidate& c) {
            if (c.candidate.isEmpty()) {
                return;
            }
            Json message{{"kind", "ice"}, {"candidate", c.candidate.toStdString()}};
            message["sdpMid"] = c.sdpMid ? Json(c.sdpMid->toStdString()) : Json(nullptr);
            message["sdpMLineIndex"] = c.sdpMLineIndex ? Json(*c.sdpMLineIndex) : Json(nullptr);
            // A candidate can come before the description is sent; the other side would drop it.
            if (_described) {
                _link.send(message);
            } else {
                _heldCandidates.push_back(std::move(message));
            }
        };
        callbacks.onDataChannel = [this](std::shared_ptr<RtcDataChannel> channel) {
            channels[channel->label()] = std::move(channel);
        };
        connection = RtcFactory::instance().createPeerConnection(RtcConfiguration{}, std::move(callbacks));
        _link.onSignal = [this](const Json& message) { _onSignal(message); };
    }

    ~BenchPeer() { connection->dispose(); }

    void open(const QString& label)
    {
        RtcDataChannelInit init;
        init.protocol = QStringLiteral("sctp");
        channels[label] = connection->createDataChannel(label, init);
    }

    QCoro::Task<void> offer()
    {
        const RtcSessionDescription description = co_await connection->createOffer();
        co_await connection->setLocalDescription(description);
        _sendDescription(description);
    }

    bool allOpen(const QStringList& labels) const
    {
        return std::all_of(labels.begin(), labels.end(), [this](const QString& label) {
            const auto found = channels.find(label);
            return found != channels.end() && found->second->state() == RtcDataChannelState::open;
        });
    }

    RtcDataChannel& channel(const QString& label) { return *channels.at(label); }

    std::unique_ptr<RtcPeerConnection> connection;
    std::map<QString, std::shared_ptr<RtcDataChannel>> channels;

private:
    void _onSignal(const Json& message)
    {
        _signals.enqueue([this, message]() -> QCoro::Task<void> {
            if (message["kind"] == "ice") {
                RtcIceCandidate candidate{.candidate = json::text(message, "candidate"), .sdpMid = {}, .sdpMLineIndex = {}};
                if (json::member(message, "sdpMid")) {
                    candidate.sdpMid = json::text(message, "sdpMid");
                }
                if (const auto index = json::integer(message, "sdpMLineIndex")) {
                    candidate.sdpMLineIndex = static_cast<int>(*index);
                }
                co_await connection->addIceCandidate(candidate);
                co_return;
            }
            const RtcSessionDescription description{json::text(message, "type"), json::text(message, "sdp")};
            co_await connection->setRemoteDescription(description);
            if (description.type == u"offer") {
                const RtcSessionDescription answer = co_await connection->createAnswer();
                co_await connection->setLocalDescription(answer);
                _sendDescription(answer);
            }
        });
    }

    void _sendDescription(const RtcSessionDescription& description)
    {
        _link.send(Json{{"kind", "sdp"}, {"type", description.type.toStdString()}, {"sdp", description.sdp.toStdString()}});
        _described = true;
        for (const Json& candidate : std::exchange(_heldCandidates, {})) {
            _link.send(candidate);
        }
    }

    ControlLink& _link;
    // Candidates wait for the description they belong to.
    SerialChain _signals;
    bool _described = false;
    std::vector<Json> _heldCandidates;
};

QCoro::Task<void> waitFor(std::function<bool()> condition, std::chrono::milliseconds limit)
{
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > limit.count()) {
            throw TimeoutError(limit, QStringLiteral("bench condition"));
        }
        co_await delay(5ms);
    }
}

// Sends the payload as raw 16 KiB messages, keeping the channel's queue between the two marks.
QCoro::Task<void> sendRaw(RtcDataChannel& channel, quint64 highWater = kRawHighWater,
                          quint64 lowThreshold = kRawLowThreshold)
{
    std::optional<Completer<void>> drained;
    RtcDataChannel::Callbacks callbacks;
    callbacks.onBufferedAmountLow = [&drained](quint64) {
        if (drained) {
            drained->complete();
        }
    };
    channel.setCallbacks(std::move(callbacks));
    channel.setBufferedAmountLowThreshold(lowThreshold);
    for (qint64 offset = 0; offset < payloadBytes; offset += kReadBlockBytes) {
        const QByteArray block = patternBytes(offset, std::min(kReadBlockBytes, payloadBytes - offset));
        for (qsizetype piece = 0; piece < block.size(); piece += kPeerFileChunkBytes) {
            while (channel.bufferedAmount() >= highWater) {
                drained = Completer<void>();
                Completer<void> wake = *drained;
                QTimer::singleShot(20ms, [wake]() mutable { wake.complete(); });
                co_await wake;
                drained.reset();
            }
            channel.sendBinary(block.mid(piece, kPeerFileChunkBytes));
        }
    }
}

// The receiving end of the raw reference: hashes what arrives and hands over the digest each time
// a whole payload has arrived.
void receiveRaw(RtcDataChannel& channel, std::function<void(const QString& sha256)> onDone)
{
    auto hash = std::make_shared<QCryptographicHash>(QCryptographicHash::Sha256);
    auto received = std::make_shared<qint64>(0);
    RtcDataChannel::Callbacks callbacks;
    callbacks.onMessage = [hash, received, onDone = std::move(onDone)](const RtcDataChannelMessage& message) {
        hash->addData(message.data);
        *received += message.data.size();
        if (*received == payloadBytes) {
            const QString digest = QString::fromLatin1(hash->result().toHex());
            hash->reset();
            *received = 0;
            onDone(digest);
        }
    };
    channel.setCallbacks(std::move(callbacks));
}

// Hashes the one stored file of `folder` and deletes it, ready for the next round.
QString takeStoredDigest(const QString& folder)
{
    const QString path = storedFile(folder);
    const QString digest = storedDigest(path);
    QFile::remove(path);
    return digest;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

const QStringList kLabels{QStringLiteral("file_transfer"), QStringLiteral("file_transfer_return"), QStringLiteral("raw"),
                          QStringLiteral("raw_return"), QStringLiteral("raw_window")};

// The receiver's side: opens the channels, stores what the viewer sends, sends on request.
QCoro::Task<int> runHost(quint16 controlPort, QString controlAddress)
{
    QTcpSocket socket;
    socket.connectToHost(controlAddress, controlPort);
    co_await waitFor([&] { return socket.state() == QAbstractSocket::ConnectedState; }, 10s);
    ControlLink link(&socket);
    BenchPeer peer(link);
    for (const QString& label : kLabels) {
        peer.open(label);
    }
    co_await peer.offer();
    co_await waitFor([&] { return peer.allOpen(kLabels); }, 30s);

    QTemporaryDir folder;
    PeerFileTransferHost receiving(
        peer.channel(QStringLiteral("file_transfer")),
        [&folder](const FileTransferOffer&) -> QCoro::Task<std::optional<QString>> { co_return folder.path(); },
        [&link, &folder](const FileTransferProgress& p) {
            if (p.phase == FileTransferPhase::completed) {
                // After the confirmation has gone out, so that the check is not timed.
                QTimer::singleShot(0, [&link, &folder] {
                    link.send(Json{{"kind", "stored"}, {"sha256", takeStoredDigest(folder.path()).toStdString()}});
                });
            } else if (p.phase == FileTransferPhase::failed) {
                link.send(Json{{"kind", "stored"}, {"sha256", ""}});
            }
        });
    PeerFileTransferSender sending(peer.channel(QStringLiteral("file_transfer_return")), nullptr);
    for (const QString& label : {QStringLiteral("raw"), QStringLiteral("raw_window")}) {
        receiveRaw(peer.channel(label), [&link](const QString& sha256) {
            link.send(Json{{"kind", "rawDone"}, {"sha256", sha256.toStdString()}});
        });
    }
    QTcpServer tcp;
    tcp.listen(QHostAddress::LocalHost, 0);
    link.send(Json{{"kind", "ready"}, {"tcpPort", tcp.serverPort()}});

    while (true) {
        const QString action = json::text(co_await link.next("command"), "action");
        if (action == u"sendFile") {
            QElapsedTimer clock;
            clock.start();
            QString error;
            try {
                co_await sending.sendFile(payloadStream(), QStringLiteral("ritorno.bin"), payloadBytes);
            } catch (const std::exception& failure) {
                error = errorText(failure);
            }
            link.send(Json{{"kind", "sent"}, {"nanoseconds", clock.nsecsElapsed()}, {"error", error.toStdString()}});
        } else if (action == u"sendRaw") {
            co_await sendRaw(peer.channel(QStringLiteral("raw_return")));
        } else if (action == u"sendRawWindow") {
            co_await sendRaw(peer.channel(QStringLiteral("raw_return")), kPeerFileMaxBufferedBytes, kPeerFileBufferLowBytes);
        } else if (action == u"receiveTcp") {
            co_await waitFor([&] { return tcp.hasPendingConnections(); }, 30s);
            QTcpSocket* stream = tcp.nextPendingConnection();
            QCryptographicHash tcpHash(QCryptographicHash::Sha256);
            qint64 tcpBytes = 0;
            while (tcpBytes < payloadBytes) {
                co_await waitFor(
                    [&] { return stream->bytesAvailable() > 0 || stream->state() != QAbstractSocket::ConnectedState; }, 30s);
                if (stream->bytesAvailable() == 0) {
                    break;
                }
                const QByteArray data = stream->readAll();
                tcpHash.addData(data);
                tcpBytes += data.size();
            }
            link.send(Json{{"kind", "tcpDone"}, {"sha256", tcpHash.result().toHex().toStdString()}});
        } else {
            break;
        }
    }
    co_await receiving.dispose();
    sending.dispose();
    co_return 0;
}

struct Figures {
    std::vector<double> toHost, fromHost, rawToHost, rawFromHost, rawWindow, rawWindowFromHost;
    bool digestsMatch = true;
};

// The viewer's side: runs every measurement once per round, alternating, so that the load of a
// shared machine spreads over all of them alike; prints the medians.
// Where the two processes meet: loopback, or across a link between two network namespaces the
// viewer's address on it, with the host started in the other namespace (a path to open).
struct Placement {
    QString address = QStringLiteral("127.0.0.1");
    QString hostNamespace;
};

QCoro::Task<int> runViewer(int rounds, bool rawOnly, Placement placement)
{
    QTcpServer control;
    if (!control.listen(QHostAddress(placement.address), 0)) {
        throw StateError(QStringLiteral("cannot listen on %1").arg(placement.address));
    }
    QProcess hostProcess;
    hostProcess.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    if (!placement.hostNamespace.isEmpty()) {
        hostProcess.setChildProcessModifier([path = placement.hostNamespace.toLocal8Bit()] {
            const int handle = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
            if (handle < 0 || ::setns(handle, CLONE_NEWNET) != 0) {
                ::_exit(126);
            }
        });
    }
    hostProcess.start(QCoreApplication::applicationFilePath(),
                      {QStringLiteral("--host"), QString::number(control.serverPort()), QStringLiteral("--address"),
                       placement.address, QStringLiteral("--bytes"), QString::number(payloadBytes)});
    co_await waitFor([&] { return control.hasPendingConnections(); }, 30s);
    ControlLink link(control.nextPendingConnection());
    BenchPeer peer(link);
    const QString expected = payloadDigest();
    const Json ready = co_await link.next("ready");
    co_await waitFor([&] { return peer.allOpen(kLabels); }, 30s);
    const auto command = [&link](const char* action) { link.send(Json{{"kind", "command"}, {"action", action}}); };

    PeerFileTransferSender sending(peer.channel(QStringLiteral("file_transfer")), nullptr);
    QTemporaryDir folder;
    bool fromHostStored = false;
    PeerFileTransferHost receiving(
        peer.channel(QStringLiteral("file_transfer_return")),
        [&folder](const FileTransferOffer&) -> QCoro::Task<std::optional<QString>> { co_return folder.path(); },
        [&fromHostStored](const FileTransferProgress& p) {
            fromHostStored = fromHostStored || p.phase == FileTransferPhase::completed;
        });
    auto rawReturned = std::make_shared<std::optional<Completer<QString>>>();
    receiveRaw(peer.channel(QStringLiteral("raw_return")), [rawReturned](const QString& sha256) {
        if (*rawReturned) {
            (*rawReturned)->complete(sha256);
        }
    });

    Figures figures;
    QElapsedTimer clock;
    // Host to viewer as raw messages; what the host sends is awaited here.
    const auto sendRawFromHost = [&](const char* action) -> QCoro::Task<double> {
        Completer<QString> returned;
        returned.failAfter(payloadLimit());
        *rawReturned = returned;
        QElapsedTimer rawClock;
        rawClock.start();
        command(action);
        const QString returnedDigest = co_await returned;
        const double figure = mibPerSecond(payloadBytes, rawClock.nsecsElapsed());
        figures.digestsMatch &= returnedDigest == expected;
        co_return figure;
    };
    for (int round = 0; round < rounds; ++round) {
        if (!rawOnly) {
            // Viewer to host through the endpoints.
            clock.restart();
            co_await sending.sendFile(payloadStream(), QStringLiteral("andata.bin"), payloadBytes);
            figures.toHost.push_back(mibPerSecond(payloadBytes, clock.nsecsElapsed()));
            figures.digestsMatch &= json::text(co_await link.next("stored"), "sha256") == expected;

            // The same bytes as raw messages on a bare reliable channel.
            clock.restart();
            co_await sendRaw(peer.channel(QStringLiteral("raw")));
            const Json rawDone = co_await link.next("rawDone");
            figures.rawToHost.push_back(mibPerSecond(payloadBytes, clock.nsecsElapsed()));
            figures.digestsMatch &= json::text(rawDone, "sha256") == expected;
        }

        // Raw again, paced like the file sender: what that window costs by itself.
        clock.restart();
        co_await sendRaw(peer.channel(QStringLiteral("raw_window")), kPeerFileMaxBufferedBytes, kPeerFileBufferLowBytes);
        const Json windowDone = co_await link.next("rawDone");
        figures.rawWindow.push_back(mibPerSecond(payloadBytes, clock.nsecsElapsed()));
        figures.digestsMatch &= json::text(windowDone, "sha256") == expected;
        const double windowFromHost = co_await sendRawFromHost("sendRawWindow");
        figures.rawWindowFromHost.push_back(windowFromHost);
        if (rawOnly) {
            continue;
        }

        // Host to viewer through the endpoints; the host times its own send.
        fromHostStored = false;
        command("sendFile");
        const Json sent = co_await link.next("sent");
        figures.fromHost.push_back(mibPerSecond(payloadBytes, json::integerOr(sent, "nanoseconds", 1)));
        figures.digestsMatch &= json::text(sent, "error").isEmpty() && fromHostStored &&
                                takeStoredDigest(folder.path()) == expected;

        // Raw, host to viewer.
        const double plainFromHost = co_await sendRawFromHost("sendRaw");
        figures.rawFromHost.push_back(plainFromHost);
    }
    std::printf("payload: %lld MiB\n", static_cast<long long>(payloadBytes / (1024 * 1024)));
    std::printf("rounds: %d count\n", rounds);
    std::printf("raw_data_channel_sender_window_viewer_to_host: %.1f MiB/s\n", median(figures.rawWindow));
    std::printf("raw_data_channel_sender_window_host_to_viewer: %.1f MiB/s\n", median(figures.rawWindowFromHost));
    if (rawOnly) {
        command("quit");
        co_await receiving.dispose();
        sending.dispose();
        std::printf("digests_match: %d bool\n", figures.digestsMatch ? 1 : 0);
        std::fflush(stdout);
        hostProcess.waitForFinished(10'000);
        co_return figures.digestsMatch ? 0 : 1;
    }

    // A plain loopback TCP socket, for reference.
    command("receiveTcp");
    QTcpSocket tcp;
    tcp.connectToHost(QStringLiteral("127.0.0.1"), static_cast<quint16>(json::integerOr(ready, "tcpPort", 0)));
    co_await waitFor([&] { return tcp.state() == QAbstractSocket::ConnectedState; }, 10s);
    clock.restart();
    for (qint64 offset = 0; offset < payloadBytes; offset += kReadBlockBytes) {
        const QByteArray block = patternBytes(offset, std::min(kReadBlockBytes, payloadBytes - offset));
        for (qsizetype piece = 0; piece < block.size(); piece += kPeerFileChunkBytes) {
            tcp.write(block.constData() + piece, std::min<qsizetype>(kPeerFileChunkBytes, block.size() - piece));
        }
        while (tcp.bytesToWrite() > static_cast<qint64>(kRawHighWater)) {
            co_await delay(1ms);
        }
    }
    const Json tcpDone = co_await link.next("tcpDone");
    const double plainTcp = mibPerSecond(payloadBytes, clock.nsecsElapsed());
    figures.digestsMatch &= json::text(tcpDone, "sha256") == expected;

    command("quit");
    co_await receiving.dispose();
    sending.dispose();

    const double toHost = median(figures.toHost);
    const double fromHost = median(figures.fromHost);
    const double rawToHost = median(figures.rawToHost);
    const double rawFromHost = median(figures.rawFromHost);
    std::printf("file_transfer_viewer_to_host: %.1f MiB/s\n", toHost);
    std::printf("file_transfer_host_to_viewer: %.1f MiB/s\n", fromHost);
    std::printf("raw_data_channel_viewer_to_host: %.1f MiB/s\n", rawToHost);
    std::printf("raw_data_channel_host_to_viewer: %.1f MiB/s\n", rawFromHost);
    std::printf("tcp_loopback: %.1f MiB/s\n", plainTcp);
    std::printf("ratio_viewer_to_host: %.2f file-transfer/raw\n", toHost / rawToHost);
    std::printf("ratio_host_to_viewer: %.2f file-transfer/raw\n", fromHost / rawFromHost);
    std::printf("digests_match: %d bool\n", figures.digestsMatch ? 1 : 0);
    std::fflush(stdout);
    hostProcess.waitForFinished(10'000);
    co_return figures.digestsMatch ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    const qsizetype hostFlag = arguments.indexOf(QStringLiteral("--host"));
    const qsizetype roundsFlag = arguments.indexOf(QStringLiteral("--rounds"));
    // Three rounds give a median that one busy moment of the machine does not move.
    const int rounds = roundsFlag >= 0 ? arguments.value(roundsFlag + 1).toInt() : 3;
    // --bytes N: another payload; --address A and --host-namespace PATH: across a link.
    if (const qsizetype at = arguments.indexOf(QStringLiteral("--bytes")); at >= 0) {
        payloadBytes = std::max<qint64>(1, arguments.value(at + 1).toLongLong());
    }
    Placement placement;
    if (const qsizetype at = arguments.indexOf(QStringLiteral("--address")); at >= 0) {
        placement.address = arguments.value(at + 1);
    }
    if (const qsizetype at = arguments.indexOf(QStringLiteral("--host-namespace")); at >= 0) {
        placement.hostNamespace = arguments.value(at + 1);
    }
    int exitCode = 1;
    auto run = [&]() -> QCoro::Task<void> {
        try {
            exitCode = hostFlag >= 0 ? co_await runHost(static_cast<quint16>(arguments.value(hostFlag + 1).toUInt()), placement.address)
                                     : co_await runViewer(std::max(1, rounds), arguments.contains(QStringLiteral("--raw-only")), placement);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "file transfer bench failed: %s\n", qPrintable(errorText(error)));
        }
        QCoreApplication::exit(exitCode);
    };
    QTimer::singleShot(0, [&] { run(); });
    application.exec();
    RtcFactory::shutdown();
    return exitCode;
}
