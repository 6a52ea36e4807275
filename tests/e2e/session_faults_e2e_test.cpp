// Faults while a file travels through the real programs: the receiver's network cut, the receiver
// killed, and a hostile peer's offers that the person accepts.

#include "tests/e2e/receiver_network_fixture.h"

#include <QCryptographicHash>
#include <QFileInfo>

namespace zembra {
namespace {

using namespace std::string_literals;

// Large enough to be under way for seconds on a loaded machine, small enough for a shared disk.
constexpr qint64 kLargeFile = 128ll * 1024 * 1024;

// The first part file under `folder` once it holds data; none within `limit`.
std::optional<QString> waitForPartFileWithData(const QString& folder, std::chrono::milliseconds limit)
{
    std::optional<QString> found;
    waitUntil(
        [&] {
            for (const QString& part : test::partFilesUnder(folder)) {
                if (QFileInfo(part).size() > 0) {
                    found = part;
                    return true;
                }
            }
            spin(50ms);
            return false;
        },
        limit);
    return found;
}

bool noPartFileUnder(const QStringList& folders, std::chrono::milliseconds limit)
{
    return waitUntil(
        [&] {
            for (const QString& folder : folders) {
                if (!test::partFilesUnder(folder).isEmpty()) {
                    spin(200ms);
                    return false;
                }
            }
            return true;
        },
        limit);
}

}  // namespace

class SessionFaultsE2E : public ReceiverOnItsOwnNetworkE2E {
protected:
    // A large file from the console's toolbar into a folder the receiver's person chooses, under
    // way (its part file holds data) once this returns.
    void startLargeTransfer()
    {
        const QString sources = state.filePath(QStringLiteral("console-files"));
        folder = receiverHome.filePath(QStringLiteral("Ricevuti"));
        ASSERT_TRUE(QDir().mkpath(sources) && QDir().mkpath(folder));
        const QString source = sources + QStringLiteral("/Archivio.bin");
        digest = test::writeRandomFile(source, kLargeFile);
        ASSERT_FALSE(digest.isEmpty());
        stored = folder + QStringLiteral("/Archivio.bin");
        ASSERT_TRUE(test::sendFileFromConsole(people(), source, folder)) << "a prompt never showed or never closed";
        ASSERT_TRUE(waitForPartFileWithData(folder, 60s)) << "no data arrived\n" << receiverLogs().right(3000).toStdString();
    }

    // Whether the console told the technician that the transfer failed ("Invio file non riuscito: …").
    bool consoleReportedFailure() { return console->output().contains(QStringLiteral("notice Invio file non riuscito: ")); }

    QString folder;
    QString stored;
    QString digest;
};

// The receiver's network fails for 10 s while a file is under way: the file arrives whole with
// the sender's SHA-256, or the transfer fails on the console and no part file is left anywhere.
TEST_F(SessionFaultsE2E, AFileUnderWayDuringANetworkCutArrivesWholeOrFailsCleanly)
{
    startSession();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_NO_FATAL_FAILURE(startLargeTransfer());

    ASSERT_NO_FATAL_FAILURE(cutReceiverOffFor(10s));

    bool failed = false;
    const bool ended = waitUntil(
        [&] {
            failed = consoleReportedFailure();
            if (failed || (QFileInfo(stored).size() == kLargeFile && test::partFilesUnder(folder).isEmpty())) {
                return true;
            }
            spin(200ms);
            return false;
        },
        170s);
    ASSERT_TRUE(ended) << "the transfer neither finished nor failed";
    std::cout << "after the cut the transfer " << (failed ? "failed" : "completed") << "\n";
    if (failed) {
        EXPECT_FALSE(QFileInfo::exists(stored)) << "a failed transfer left a file";
    } else {
        EXPECT_EQ(test::fileSha256(stored), digest);
        EXPECT_TRUE(console->waitForOutput(QStringLiteral("notice File inviato a "), 30s)) << "the console never confirmed";
    }
    EXPECT_TRUE(noPartFileUnder({receiverHome.path(), consoleHome.path(), state.path()}, 30s)) << "a part file was left";
    EXPECT_TRUE(receiver.running());
}

// The receiver is killed while a file arrives: the console reports the failure instead of
// waiting for ever, and the receiver's next start leaves no part file behind.
TEST_F(SessionFaultsE2E, AReceiverKilledMidTransferFailsTheConsolesTransferAndLeavesNoPartFile)
{
    startSession();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_NO_FATAL_FAILURE(startLargeTransfer());

    ::kill(pid_t(receiver.process().processId()), SIGKILL);
    ASSERT_TRUE(receiver.waitForExit(10s));
    // The console notices the dead peer by its connection, which it tries to recover for 120 s.
    EXPECT_TRUE(waitUntil([&] { return consoleReportedFailure(); }, 170s))
        << "the console's transfer never failed\n" << console->output().right(4000).toStdString();
    EXPECT_FALSE(QFileInfo::exists(stored));
    ASSERT_FALSE(test::partFilesUnder(folder).isEmpty()) << "nothing for the next start to clean";

    // The same person's desktop starts the receiver again.
    ASSERT_TRUE(receiver.start(QStringLiteral(ZEMBRA_PROGRAM), {},
                               test::desktopEnvironment(receiverHome.path(), receiverBus->address(), receiverDisplay.name())));
    EXPECT_TRUE(noPartFileUnder({receiverHome.path()}, 60s)) << "the killed run's part file is still there";
    EXPECT_FALSE(QFileInfo::exists(stored));
    EXPECT_TRUE(receiver.running()) << receiverLogs().toStdString();
}

namespace {

// The hostile peer's end of the receiver's "file_transfer" channel, speaking raw messages.
class RawFileSender {
public:
    explicit RawFileSender(std::shared_ptr<RtcDataChannel> channel) : _channel(std::move(channel))
    {
        _channel->setCallbacks({.onStateChange = {},
                                .onMessage =
                                    [this](const RtcDataChannelMessage& message) {
                                        if (!message.binary) {
                                            _replies.push_back(Json::parse(message.data.toStdString(), nullptr, false));
                                        }
                                    },
                                .onBufferedAmountLow = {}});
    }
    ~RawFileSender() { _channel->setCallbacks({}); }

    void send(const Json& message) { _channel->sendText(QString::fromStdString(message.dump())); }

    // The type of the first reply for `id`; empty when none came within `limit`.
    QString waitForReply(const QString& id, std::chrono::milliseconds limit)
    {
        QString type;
        waitUntil(
            [&] {
                for (const Json& reply : _replies) {
                    if (reply.is_object() && reply.value("id", std::string()) == id.toStdString()) {
                        type = QString::fromStdString(reply.value("type", std::string()));
                        return true;
                    }
                }
                spin(50ms);
                return false;
            },
            limit);
        return type;
    }

    // After "FileTransferAccepted": the data and its digest.
    void sendData(const QString& id, const QByteArray& bytes)
    {
        send(Json{{"type", "FileTransferStart"}, {"id", id.toStdString()}});
        for (qsizetype at = 0; at < bytes.size(); at += 16384) {
            _channel->sendBinary(bytes.mid(at, 16384));
        }
        const QByteArray digest = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
        send(Json{{"type", "FileTransferComplete"}, {"id", id.toStdString()}, {"sha256", digest.toStdString()}});
    }

    void forget() { _replies.clear(); }

private:
    std::shared_ptr<RtcDataChannel> _channel;
    std::vector<Json> _replies;
};

struct HostileOffer {
    std::string name;
    // What it is stored as in the chosen folder; none where the receiver may refuse it cleanly.
    std::optional<QString> storedAs;
};

}  // namespace

// A peer offers files under hostile names and the person accepts each into a folder: nothing is
// written outside that folder, nothing there is replaced or written through, and what is stored
// has a cleaned name and the offered bytes.
TEST_F(SupportSessionE2E, HostileFileNamesAcceptedByThePersonLandOnlyInTheChosenFolderUnderSafeNames)
{
    startReceiver();
    ASSERT_FALSE(HasFatalFailure());
    ClaimingPeer hostile(*backend, *master, device);
    test::ProtocolTestViewer& peer = hostile.peer;
    ASSERT_TRUE(waitUntil([&] { return peer.controlOpen(); }, 60s)) << receiverLogs().toStdString();
    // The file channel may open a moment after "control".
    std::shared_ptr<RtcDataChannel> channel;
    ASSERT_TRUE(waitUntil(
        [&] {
            channel = peer.channel(QString::fromLatin1(kFileTransferChannel));
            return channel && channel->state() == RtcDataChannelState::open;
        },
        20s));
    RawFileSender sender(channel);

    // The chosen folder already holds a file and a link out of it, under names the peer offers.
    const QString folder = receiverHome.filePath(QStringLiteral("Scelti"));
    const QString outside = receiverHome.filePath(QStringLiteral("fuori"));
    ASSERT_TRUE(QDir().mkpath(folder) && QDir().mkpath(outside));
    {
        QFile existing(folder + QStringLiteral("/esistente.txt"));
        ASSERT_TRUE(existing.open(QIODevice::WriteOnly) && existing.write("originale") == 9);
    }
    const QString linkTarget = outside + QStringLiteral("/bersaglio.txt");
    ASSERT_TRUE(QFile::link(linkTarget, folder + QStringLiteral("/collegamento.txt")));

    const std::vector<HostileOffer> offers{
        {"../../../fuga-su.txt", QStringLiteral("fuga-su.txt")},
        {"/etc/zembra-fuga-assoluta.txt", QStringLiteral("zembra-fuga-assoluta.txt")},
        {"..\\..\\fuga-rovescia.txt", QStringLiteral("fuga-rovescia.txt")},
        {"a\0b\x01" "c\x1f" "d\ne\rf\tg.txt"s, QStringLiteral("a_b_c_d_e_f_g.txt")},
        {"<x>:\"y\"|z?*.txt", QStringLiteral("_x___y__z__.txt")},
        {"..", QStringLiteral("file")},
        {" . . ", QStringLiteral("file (1)")},
        {"esistente.txt", QStringLiteral("esistente (1).txt")},
        {"collegamento.txt", QStringLiteral("collegamento (1).txt")},
        {std::string(300, 'n') + ".txt", std::nullopt},
        {[] {
             std::string deep;
             for (int i = 0; i < 200; ++i) {
                 deep += "../";
             }
             return deep + "profonda.txt";
         }(),
         QStringLiteral("profonda.txt")},
    };
    test::XHand hand(receiverDisplay.name());
    ASSERT_TRUE(hand.ready());
    std::map<QString, QByteArray> expected;
    for (size_t index = 0; index < offers.size(); ++index) {
        const HostileOffer& offer = offers[index];
        const QString id = QStringLiteral("ostile-%1").arg(index);
        const QByteArray bytes = QStringLiteral("contenuto %1 ").arg(index).toUtf8().repeated(int(100 + index * 997));
        sender.send(Json{{"type", "FileTransferOffer"}, {"id", id.toStdString()}, {"name", offer.name}, {"sizeBytes", bytes.size()}});
        ASSERT_TRUE(test::acceptReceiverQuestion(hand, receiverDisplay.name(), QStringLiteral("File in arrivo")))
            << "offer " << index << ": no prompt\n" << receiverLogs().toStdString();
        ASSERT_TRUE(test::answerFileDialog(hand, receiverDisplay.name(), QStringLiteral("Scegli dove salvare il file ricevuto"), folder))
            << "offer " << index << ": no folder chooser";
        const QString answer = sender.waitForReply(id, 30s);
        if (answer == QLatin1String("FileTransferAccepted")) {
            sender.forget();
            sender.sendData(id, bytes);
        }
        const QString outcome = answer == QLatin1String("FileTransferAccepted") ? sender.waitForReply(id, 60s) : answer;
        sender.forget();
        if (offer.storedAs) {
            EXPECT_EQ(outcome, QStringLiteral("FileTransferFinished")) << "offer " << index;
            expected[*offer.storedAs] = bytes;
        } else {
            EXPECT_TRUE(outcome == QLatin1String("FileTransferFinished") || outcome == QLatin1String("FileTransferFailed") ||
                        outcome == QLatin1String("FileTransferRejected"))
                << "offer " << index << ": " << outcome.toStdString();
        }
    }

    // The folder holds what was there and the stored files, under their cleaned names, whole.
    expected[QStringLiteral("esistente.txt")] = "originale";
    QStringList names = QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    names.removeAll(QStringLiteral("collegamento.txt"));
    for (const QString& name : names) {
        const auto known = expected.find(name);
        if (known == expected.end()) {
            // Only the very long name may land besides, and only cleaned and within the system's limit.
            EXPECT_TRUE(name.startsWith(QStringLiteral("nnnn")) && name.toUtf8().size() <= 255 && !name.contains(u'/'))
                << "unexpected file " << name.toStdString();
            continue;
        }
        QFile file(QDir(folder).filePath(name));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
        EXPECT_EQ(file.readAll(), known->second) << name.toStdString();
    }
    for (const auto& [name, bytes] : expected) {
        EXPECT_TRUE(names.contains(name)) << "missing " << name.toStdString();
    }
    EXPECT_TRUE(QFileInfo(folder + QStringLiteral("/collegamento.txt")).isSymLink());
    EXPECT_FALSE(QFileInfo::exists(linkTarget)) << "a file was written through the link";
    EXPECT_EQ(test::partFilesUnder(receiverHome.path()), QStringList());

    // Nothing where the names lead from the chosen folder, taken as paths, nor anywhere else in
    // the person's home (the temporary folder around it holds other cases' folders).
    for (const HostileOffer& offer : offers) {
        const QString name = QString::fromStdString(offer.name).replace(u'\\', u'/');
        const QString joined = QDir::cleanPath(name.startsWith(u'/') ? name : folder + u'/' + name);
        if (QFileInfo(joined).absolutePath() != QFileInfo(folder).absoluteFilePath()) {
            EXPECT_FALSE(QFileInfo(joined).isFile()) << joined.toStdString();
        }
    }
    QDirIterator files(receiverHome.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        if (QFileInfo(path).absolutePath() != QFileInfo(folder).absoluteFilePath()) {
            EXPECT_FALSE(path.contains(QStringLiteral("fuga-")) || path.contains(QStringLiteral("profonda.txt")) ||
                         path.contains(QStringLiteral("e_f_g.txt")))
                << path.toStdString();
        }
    }
    EXPECT_TRUE(receiver.running());

    hostile.release();
}

}  // namespace zembra
