#include "app/services/session/transfer/peer_file_transfer_host.h"
#include "app/services/session/transfer/peer_file_transfer_sender.h"
#include "platform/async/async.h"
#include "platform/errors/errors.h"
#include "tests/support/generated_file.h"
#include "tests/support/run_task.h"
#include "tests/support/webrtc_peer_pair.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace zembra;
using zembra::test::runTask;
using zembra::test::waitUntil;
using zembra::test::fileDigest;
using zembra::test::generatedFile;
using zembra::test::patternDigest;

namespace {

PeerFileByteStream bytesOf(QByteArray content)
{
    co_yield content;
}

QString errorMessage(const std::function<void()>& run)
{
    try {
        run();
    } catch (const StateError& error) {
        return error.message();
    } catch (const std::exception& error) {
        return errorText(error);
    }
    return QStringLiteral("<no error>");
}

// One end of the channel driven by hand, to speak the protocol the way a faulty peer would.
class RawEnd {
public:
    explicit RawEnd(RtcDataChannel& channel) : _channel(channel)
    {
        RtcDataChannel::Callbacks callbacks;
        callbacks.onMessage = [this](const RtcDataChannelMessage& message) {
            if (message.binary) {
                binaryBytes += message.data.size();
                if (onBinary) {
                    onBinary();
                }
            } else {
                texts.push_back(json::parseObject(message.data));
                if (onText) {
                    onText(texts.back());
                }
            }
        };
        _channel.setCallbacks(std::move(callbacks));
    }

    void send(const Json& message) { _channel.sendText(json::toText(message)); }
    void sendBinary(const QByteArray& data) { _channel.sendBinary(data); }

    // The first message of this type received so far, waiting for it when needed.
    std::optional<Json> waitFor(const std::string& type, std::chrono::milliseconds limit = 10s)
    {
        std::optional<Json> found;
        waitUntil(
            [&] {
                for (const Json& text : texts) {
                    if (text.value("type", "") == type) {
                        found = text;
                        return true;
                    }
                }
                return false;
            },
            limit);
        return found;
    }

    std::vector<Json> texts;
    qint64 binaryBytes = 0;
    std::function<void()> onBinary;
    std::function<void(const Json&)> onText;

private:
    RtcDataChannel& _channel;
};

Json offerMessage(const std::string& id, const std::string& name, qint64 size)
{
    return Json{{"type", "FileTransferOffer"}, {"id", id}, {"name", name}, {"sizeBytes", size}};
}

class PeerFileTransferTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.isValid());
        folder = root.filePath(QStringLiteral("Ricevuti"));
        // The receiver's host opens the channel; the operator's viewer gets it from the connection.
        RtcDataChannelInit init;
        init.protocol = QStringLiteral("sctp");
        _hostChannel = peers.offerer.pc->createDataChannel(QStringLiteral("file_transfer"), init);
        peers.connect();
        ASSERT_TRUE(waitUntil([this] {
            _viewerChannel = peers.answerer.remoteChannel(QStringLiteral("file_transfer"));
            return _viewerChannel && _viewerChannel->state() == RtcDataChannelState::open &&
                   _hostChannel->state() == RtcDataChannelState::open;
        }));
    }

    RtcDataChannel& hostChannel() const { return *_hostChannel; }
    RtcDataChannel& viewerChannel() const { return *_viewerChannel; }

    void TearDown() override
    {
        if (host) {
            runTask(host->dispose());
        }
        if (sender) {
            sender->dispose();
        }
    }

    // The operator's sending end on the arriving channel, the receiver's end on the one it opened.
    void makeSender()
    {
        sender = std::make_unique<PeerFileTransferSender>(
            viewerChannel(), [this](const FileTransferProgress& p) { senderReports.push_back(p); });
    }

    void makeHost()
    {
        host = std::make_unique<PeerFileTransferHost>(
            hostChannel(),
            [this](const FileTransferOffer& offer) -> QCoro::Task<std::optional<QString>> {
                offers.push_back(offer);
                if (approval) {
                    co_return co_await *approval;
                }
                // A copy: QCoro moves from a named value handed to co_return.
                co_return std::optional<QString>(answer);
            },
            [this](const FileTransferProgress& p) { hostReports.push_back(p); }, partFiles);
    }

    // Every entry of the folder, hidden part files included.
    QStringList folderEntries() const
    {
        return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    }

    bool hostReported(FileTransferPhase phase) const
    {
        return std::any_of(hostReports.begin(), hostReports.end(), [&](const auto& p) { return p.phase == phase; });
    }

    test::WebrtcPeerPair peers;
    QString folder;
    std::optional<QString> answer;
    std::optional<Completer<std::optional<QString>>> approval;
    std::vector<FileTransferOffer> offers;
    std::vector<FileTransferProgress> senderReports;
    std::vector<FileTransferProgress> hostReports;
    std::unique_ptr<PeerFileTransferSender> sender;
    std::unique_ptr<PeerFileTransferHost> host;
    QTemporaryDir root;
    PeerFilePartLedger* partFiles = nullptr;

private:
    std::shared_ptr<RtcDataChannel> _hostChannel;
    std::shared_ptr<RtcDataChannel> _viewerChannel;
};

TEST_F(PeerFileTransferTest, StoresAnEmptyFile)
{
    makeSender();
    makeHost();
    answer = folder;
    runTask(sender->sendFile(bytesOf({}), QStringLiteral("vuoto.txt"), 0));

    EXPECT_EQ(folderEntries(), QStringList{QStringLiteral("vuoto.txt")});
    EXPECT_EQ(QFileInfo(QDir(folder).filePath(QStringLiteral("vuoto.txt"))).size(), 0);
    ASSERT_FALSE(senderReports.empty());
    EXPECT_EQ(senderReports.front().phase, FileTransferPhase::waitingForApproval);
    EXPECT_EQ(senderReports.back().phase, FileTransferPhase::completed);
    ASSERT_FALSE(hostReports.empty());
    EXPECT_EQ(hostReports.back().phase, FileTransferPhase::completed);
    EXPECT_DOUBLE_EQ(hostReports.back().fraction(), 1.0);
}

TEST_F(PeerFileTransferTest, StoresAMultiMegabyteFileWithItsDigest)
{
    constexpr qint64 size = 6 * 1024 * 1024 + 123;
    makeSender();
    makeHost();
    answer = folder;
    // Blocks of 40,000 bytes are cut into 16,384 + 16,384 + 7,232.
    runTask(sender->sendFile(generatedFile(size, 40'000), QStringLiteral("..\\tmp\\dati:grezzi.bin"), size), 60s);

    ASSERT_EQ(folderEntries(), QStringList{QStringLiteral("dati_grezzi.bin")});
    const QString stored = QDir(folder).filePath(QStringLiteral("dati_grezzi.bin"));
    EXPECT_EQ(QFileInfo(stored).size(), size);
    EXPECT_EQ(fileDigest(stored), patternDigest(size));

    ASSERT_EQ(offers.size(), 1u);
    EXPECT_EQ(offers[0].name, QStringLiteral("dati_grezzi.bin"));
    EXPECT_EQ(offers[0].sizeBytes, size);
    // The receiving side reports every piece; a piece is never larger than 16 KiB.
    qint64 previous = 0;
    for (const FileTransferProgress& p : hostReports) {
        EXPECT_FALSE(p.outgoing);
        if (p.phase == FileTransferPhase::transferring) {
            EXPECT_LE(p.transferredBytes - previous, 16'384);
            previous = p.transferredBytes;
        }
    }
    EXPECT_EQ(previous, size);
    EXPECT_EQ(hostReports.back().phase, FileTransferPhase::completed);
    // The sending side throttles its reports.
    EXPECT_LT(senderReports.size(), 200u);
    EXPECT_TRUE(senderReports.back().outgoing);
    EXPECT_EQ(senderReports.back().phase, FileTransferPhase::completed);
    EXPECT_EQ(senderReports.back().transferredBytes, size);
}

TEST_F(PeerFileTransferTest, SizeLimitIsExactly512MiB)
{
    constexpr qint64 limit = 536'870'912;
    makeSender();
    makeHost();
    // Exactly the limit reaches the receiver's owner (who declines, so nothing is written).
    EXPECT_EQ(errorMessage([&] { runTask(sender->sendFile(generatedFile(limit, 1 << 20), QStringLiteral("grande.iso"), limit)); }),
              QStringLiteral("Il dispositivo remoto ha rifiutato il file."));
    ASSERT_EQ(offers.size(), 1u);
    EXPECT_EQ(offers[0].sizeBytes, limit);

    // One byte more is refused by the sender before any message.
    hostReports.clear();
    EXPECT_EQ(errorMessage([&] {
                  runTask(sender->sendFile(generatedFile(limit + 1, 1 << 20), QStringLiteral("grande.iso"), limit + 1));
              }),
              QStringLiteral("Il file supera il limite consentito di 512 MB."));
    EXPECT_EQ(errorMessage([&] { runTask(sender->sendFile(bytesOf({}), QStringLiteral("x"), -1)); }),
              QStringLiteral("Il file supera il limite consentito di 512 MB."));
    // The channel keeps order: once a later offer arrives, nothing of the refused ones came before it.
    answer = std::nullopt;
    EXPECT_EQ(errorMessage([&] { runTask(sender->sendFile(bytesOf("abc"), QStringLiteral("segnale.txt"), 3)); }),
              QStringLiteral("Il dispositivo remoto ha rifiutato il file."));
    ASSERT_EQ(offers.size(), 2u);
    EXPECT_EQ(offers[1].name, QStringLiteral("segnale.txt"));
    ASSERT_FALSE(hostReports.empty());
    EXPECT_EQ(hostReports.front().name, QStringLiteral("segnale.txt"));
}

TEST_F(PeerFileTransferTest, AFileThatChangedSizeFailsAndLeavesNothing)
{
    makeSender();
    makeHost();
    answer = folder;
    struct Case {
        QByteArray content;
        qint64 declared;
    };
    for (const Case& c : {Case{"12345", 10}, Case{"12345", 3}}) {
        hostReports.clear();
        EXPECT_EQ(errorMessage([&] { runTask(sender->sendFile(bytesOf(c.content), QStringLiteral("a.txt"), c.declared)); }),
                  QStringLiteral("Il file è cambiato durante il trasferimento."));
        EXPECT_EQ(senderReports.back().phase, FileTransferPhase::failed);
        // The sender's cancel discards the part file.
        EXPECT_TRUE(waitUntil([&] { return hostReported(FileTransferPhase::failed); }));
        EXPECT_TRUE(folderEntries().isEmpty()) << folderEntries().join(u',').toStdString();
    }
}

TEST_F(PeerFileTransferTest, ReceiverRejectsAnOversizedOfferWithoutAskingItsOwner)
{
    makeHost();
    answer = folder;
    RawEnd peer(viewerChannel());
    peer.send(offerMessage("big-1", "grande.iso", 536'870'913));
    const auto reply = peer.waitFor("FileTransferRejected");
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (Json{{"type", "FileTransferRejected"}, {"id", "big-1"}}));
    EXPECT_TRUE(offers.empty());
    EXPECT_TRUE(hostReports.empty());
}

TEST_F(PeerFileTransferTest, IgnoresIllFormedOffers)
{
    makeHost();
    answer = folder;
    RawEnd peer(viewerChannel());
    peer.send(offerMessage("../../evil", "a.txt", 1));
    peer.send(offerMessage("", "a.txt", 1));
    peer.send(offerMessage("ok-1", "", 1));
    peer.send(offerMessage("ok-2", "a.txt", -1));
    peer.send(Json{{"type", "FileTransferOffer"}, {"id", "ok-3"}, {"name", "a.txt"}, {"sizeBytes", 1.5}});
    peer.send(Json{{"type", "FileTransferOffer"}, {"id", "ok-4"}, {"name", "a.txt"}, {"sizeBytes", "1"}});
    peer.send(Json{{"type", "FileTransferOffer"}, {"id", "ok-5"}, {"name", "a.txt"}});
    peer.send(offerMessage(std::string(101, 'a'), "a.txt", 1));
    peer.send(offerMessage("ok-6", "a.txt", 1));
    ASSERT_TRUE(peer.waitFor("FileTransferAccepted"));
    EXPECT_EQ(peer.texts.size(), 1u);
    EXPECT_EQ(peer.texts[0]["id"], "ok-6");
    EXPECT_EQ(offers.size(), 1u);
}

TEST_F(PeerFileTransferTest, RefusalFailsTheSenderAndLeavesNothing)
{
    makeSender();
    makeHost();
    answer = std::nullopt;
    EXPECT_EQ(errorMessage([&] { runTask(sender->sendFile(bytesOf("abc"), QStringLiteral("a.txt"), 3)); }),
              QStringLiteral("Il dispositivo remoto ha rifiutato il file."));
    EXPECT_EQ(senderReports.back().phase, FileTransferPhase::failed);
    ASSERT_EQ(hostReports.size(), 2u);
    EXPECT_EQ(hostReports[0].phase, FileTransferPhase::waitingForApproval);
    EXPECT_EQ(hostReports[1].phase, FileTransferPhase::failed);
    EXPECT_TRUE(folderEntries().isEmpty());

    // The sender is free for the next file, which the receiver accepts.
    answer = folder;
    runTask(sender->sendFile(bytesOf("abc"), QStringLiteral("a.txt"), 3));
    EXPECT_EQ(folderEntries(), QStringList{QStringLiteral("a.txt")});
}

TEST_F(PeerFileTransferTest, WrongDigestDeletesThePartFile)
{
    makeHost();
    answer = folder;
    RawEnd peer(viewerChannel());
    peer.send(offerMessage("t-1", "conto.pdf", 5));
    ASSERT_TRUE(peer.waitFor("FileTransferAccepted"));
    EXPECT_EQ(folderEntries(), QStringList{QStringLiteral(".t-1.zembra-part")});
    // Data and completion before the start are ignored.
    peer.sendBinary("xxxxx");
    const QByteArray early = QCryptographicHash::hash("xxxxx", QCryptographicHash::Sha256).toHex();
    peer.send(Json{{"type", "FileTransferComplete"}, {"id", "t-1"}, {"sha256", early.toStdString()}});
    peer.send(Json{{"type", "FileTransferStart"}, {"id", "t-1"}});
    peer.sendBinary("hello");
    // A completion for another id is ignored.
    peer.send(Json{{"type", "FileTransferComplete"}, {"id", "t-2"}, {"sha256", "00"}});
    peer.send(Json{{"type", "FileTransferComplete"}, {"id", "t-1"}, {"sha256", std::string(64, '0')}});
    const auto failed = peer.waitFor("FileTransferFailed");
    ASSERT_TRUE(failed);
    EXPECT_EQ(*failed,
              (Json{{"type", "FileTransferFailed"}, {"id", "t-1"}, {"reason", "Verifica SHA-256 non riuscita."}}));
    EXPECT_TRUE(waitUntil([&] { return folderEntries().isEmpty(); }));
    EXPECT_EQ(hostReports.back().phase, FileTransferPhase::failed);
    EXPECT_EQ(hostReports.back().transferredBytes, 5);
}

TEST_F(PeerFileTransferTest, DigestIsCheckedCaseInsensitively)
{
    makeHost();
    answer = folder;
    RawEnd peer(viewerChannel());
    peer.send(offerMessage("t-1", "ciao.txt", 5));
    ASSERT_TRUE(peer.waitFor("FileTransferAccepted"));
    peer.send(Json{{"type", "FileTransferStart"}, {"id", "t-1"}});
    peer.sendBinary("hello");
    const QByteArray digest = QCryptographicHash::hash("hello", QCryptographicHash::Sha256).toHex().toUpper();
    peer.send(Json{{"type", "FileTransferComplete"}, {"id", "t-1"}, {"sha256", digest.toStdString()}});
    ASSERT_TRUE(peer.waitFor("FileTransferFinished"));
    EXPECT_EQ(folderEntries(), QStringList{QStringLiteral("ciao.txt")});
}

TEST_F(PeerFileTransferTest, MoreBytesThanDeclaredFailTheTransfer)
{
    makeHost();
    answer = folder;
    RawEnd peer(viewerChannel());
    peer.send(offerMessage("t-1", "a.bin", 4));
    ASSERT_TRUE(peer.waitFor("FileTransferAccepted"));
    peer.send(Json{{"type", "FileTransferStart"}, {"id", "t-1"}});
    peer.sendBinary("hello");
    const auto failed = peer.waitFor("FileTransferFailed");
    ASSERT_TRUE(failed);
    EXPECT_EQ((*failed)["reason"], "Dimensione del file non valida.");
    EXPECT_TRUE(folderEntries().isEmpty());
}

TEST_F(PeerFileTransferTest, OfferDuringAnotherTransferIsRejectedAtOnce)
{
    makeHost();
    answer = folder;
    RawEnd peer(viewerChannel());
    peer.send(offerMessage("t-1", "a.bin", 10));
    ASSERT_TRUE(peer.waitFor("FileTransferAccepted"));
    peer.send(offerMessage("t-2", "b.bin", 10));
    const auto rejected = peer.waitFor("FileTransferRejected");
    ASSERT_TRUE(rejected);
    EXPECT_EQ(*rejected, (Json{{"type", "FileTransferRejected"}, {"id", "t-2"}}));
    EXPECT_EQ(offers.size(), 1u);
    // The cancel of the running transfer discards its part file.
    peer.send(Json{{"type", "FileTransferCancel"}, {"id", "t-1"}});
    EXPECT_TRUE(waitUntil([&] { return folderEntries().isEmpty(); }));
    EXPECT_EQ(hostReports.back().phase, FileTransferPhase::failed);
}

TEST_F(PeerFileTransferTest, NameCollisionsTakeTheNextFreeName)
{
    QDir().mkpath(folder);
    for (const char* name : {"report.pdf", "report (1).pdf"}) {
        QFile existing(QDir(folder).filePath(QString::fromLatin1(name)));
        ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
        existing.write("old");
    }
    makeSender();
    makeHost();
    answer = folder;
    runTask(sender->sendFile(bytesOf("new"), QStringLiteral("report.pdf"), 3));
    runTask(sender->sendFile(bytesOf("newer"), QStringLiteral("report.pdf"), 5));

    EXPECT_EQ(folderEntries(), (QStringList{QStringLiteral("report (1).pdf"), QStringLiteral("report (2).pdf"),
                                            QStringLiteral("report (3).pdf"), QStringLiteral("report.pdf")}));
    const auto content = [&](const char* name) {
        QFile file(QDir(folder).filePath(QString::fromLatin1(name)));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    EXPECT_EQ(content("report.pdf"), "old");
    EXPECT_EQ(content("report (1).pdf"), "old");
    EXPECT_EQ(content("report (2).pdf"), "new");
    EXPECT_EQ(content("report (3).pdf"), "newer");
}

TEST_F(PeerFileTransferTest, NeverReplacesADanglingLinkOrAFileMadeMeanwhile)
{
    QDir().mkpath(folder);
    // A link to a missing file looks free, but moving onto it would replace the link.
    ASSERT_TRUE(QFile::link(root.filePath(QStringLiteral("missing")), QDir(folder).filePath(QStringLiteral("a.txt"))));
    makeSender();
    makeHost();
    answer = folder;
    runTask(sender->sendFile(bytesOf("abc"), QStringLiteral("a.txt"), 3));
    EXPECT_TRUE(QFileInfo(QDir(folder).filePath(QStringLiteral("a.txt"))).isSymLink());
    EXPECT_TRUE(QFileInfo::exists(QDir(folder).filePath(QStringLiteral("a (1).txt"))));
}

TEST_F(PeerFileTransferTest, APartFileNameTakenMeanwhileFailsTheTransferAndIsLeftAlone)
{
    QDir().mkpath(folder);
    const QString outside = root.filePath(QStringLiteral("altrove.txt"));
    {
        QFile target(outside);
        ASSERT_TRUE(target.open(QIODevice::WriteOnly));
        target.write("fuori");
    }
    const QString takenFile = QDir(folder).filePath(QStringLiteral(".t-file.zembra-part"));
    {
        QFile taken(takenFile);
        ASSERT_TRUE(taken.open(QIODevice::WriteOnly));
        taken.write("altrui");
    }
    const QString takenLink = QDir(folder).filePath(QStringLiteral(".t-link.zembra-part"));
    ASSERT_TRUE(QFile::link(outside, takenLink));
    makeHost();
    answer = folder;
    RawEnd peer(viewerChannel());
    for (const char* id : {"t-file", "t-link"}) {
        SCOPED_TRACE(id);
        peer.texts.clear();
        hostReports.clear();
        peer.send(offerMessage(id, "a.txt", 3));
        const auto rejected = peer.waitFor("FileTransferRejected");
        ASSERT_TRUE(rejected);
        EXPECT_EQ((*rejected)["id"], id);
        EXPECT_TRUE(json::text(*rejected, "reason").startsWith(QStringLiteral("Impossibile creare il file di ricezione")));
        EXPECT_FALSE(peer.waitFor("FileTransferAccepted", 0ms));
        EXPECT_TRUE(hostReported(FileTransferPhase::failed));
    }
    const auto content = [](const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    EXPECT_EQ(content(takenFile), "altrui");
    EXPECT_EQ(content(outside), "fuori");
    EXPECT_TRUE(QFileInfo(takenLink).isSymLink());
}

TEST_F(PeerFileTransferTest, ClosingTheChannelMidTransferLeavesNoFile)
{
    constexpr qint64 size = 64 * 1024 * 1024;
    makeSender();
    makeHost();
    answer = folder;
    QString error;
    bool done = false;
    [](PeerFileTransferSender& s, QString& e, bool& d) -> QCoro::Task<void> {
        try {
            co_await s.sendFile(generatedFile(size, 64 * 1024, 2ms), QStringLiteral("lungo.bin"), size);
            e = QStringLiteral("<no error>");
        } catch (const StateError& failure) {
            e = failure.message();
        }
        d = true;
    }(*sender, error, done);
    ASSERT_TRUE(waitUntil([&] { return !hostReports.empty() && hostReports.back().transferredBytes > 256 * 1024; }));
    viewerChannel().close();
    ASSERT_TRUE(waitUntil([&] { return done; }));
    EXPECT_TRUE(error == QStringLiteral("Connessione interrotta durante il trasferimento.") ||
                error == QStringLiteral("Connessione interrotta."))
        << error.toStdString();
    EXPECT_EQ(senderReports.back().phase, FileTransferPhase::failed);
    EXPECT_TRUE(waitUntil([&] { return hostReported(FileTransferPhase::failed); }));
    EXPECT_TRUE(folderEntries().isEmpty()) << folderEntries().join(u',').toStdString();
}

// The part file of a transfer under way is listed until it is stored or deleted, so that a start
// after a killed run deletes what that run left, and nothing else.
TEST_F(PeerFileTransferTest, PartFilesAreListedWhileTheyExistAndTheNextStartDeletesWhatIsLeft)
{
    const QString listPath = root.filePath(QStringLiteral("state/part-files.json"));
    PeerFilePartLedger list(listPath);
    partFiles = &list;
    const auto listed = [&] {
        QFile file(listPath);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    };
    constexpr qint64 size = 16 * 1024 * 1024;
    makeSender();
    makeHost();
    answer = folder;
    bool done = false;
    [](PeerFileTransferSender& s, bool& d) -> QCoro::Task<void> {
        co_await s.sendFile(generatedFile(size, 64 * 1024, 2ms), QStringLiteral("lento.bin"), size);
        d = true;
    }(*sender, done);
    ASSERT_TRUE(waitUntil([&] { return !hostReports.empty() && hostReports.back().transferredBytes > 0; }));
    const QStringList parts = folderEntries().filter(QStringLiteral(".zembra-part"));
    ASSERT_EQ(parts.size(), 1);
    EXPECT_TRUE(listed().contains(parts[0])) << listed().toStdString();
    ASSERT_TRUE(waitUntil([&] { return done; }, 60s));
    EXPECT_FALSE(listed().contains(QStringLiteral(".zembra-part"))) << listed().toStdString();

    // What a killed run leaves listed: its part file, and names that are not (or no longer) ours.
    const QString left = QDir(folder).filePath(QStringLiteral(".1700000000000000-3.zembra-part"));
    const QString notAPart = QDir(folder).filePath(QStringLiteral("lento.bin"));
    const QString link = QDir(folder).filePath(QStringLiteral(".1700000000000000-4.zembra-part"));
    const QString linked = root.filePath(QStringLiteral("altrove.txt"));
    for (const QString& path : {left, linked}) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write("x") == 1);
    }
    ASSERT_TRUE(QFile::link(linked, link));
    for (const QString& path : {left, notAPart, link}) {
        list.add(path);
    }
    PeerFilePartLedger(listPath).sweep();
    EXPECT_FALSE(QFileInfo::exists(left));
    EXPECT_TRUE(QFileInfo::exists(notAPart));
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    EXPECT_TRUE(QFileInfo::exists(linked));
    EXPECT_FALSE(listed().contains(QStringLiteral("zembra-part"))) << listed().toStdString();
}

TEST_F(PeerFileTransferTest, LateApprovalOnAClosedChannelLeavesNoPartFile)
{
    makeSender();
    makeHost();
    approval = Completer<std::optional<QString>>();
    bool done = false;
    [](PeerFileTransferSender& s, bool& d) -> QCoro::Task<void> {
        try {
            co_await s.sendFile(bytesOf("abc"), QStringLiteral("a.txt"), 3);
        } catch (const std::exception&) {
        }
        d = true;
    }(*sender, done);
    ASSERT_TRUE(waitUntil([&] { return !offers.empty(); }));
    viewerChannel().close();
    ASSERT_TRUE(waitUntil([&] { return hostChannel().state() == RtcDataChannelState::closed; }));
    approval->complete(folder);
    EXPECT_TRUE(waitUntil([&] { return hostReported(FileTransferPhase::failed); }));
    test::spin(100ms);
    EXPECT_TRUE(folderEntries().isEmpty()) << folderEntries().join(u',').toStdString();
    // The sender only learns of the end when its session disposes it.
    sender->dispose();
    EXPECT_TRUE(waitUntil([&] { return done; }));
}

// A disposed connection closes its channels without a close event, so nothing but the check after
// the approval removes the part file.
TEST_F(PeerFileTransferTest, LateApprovalAfterTheConnectionWasDisposedLeavesNoPartFile)
{
    makeHost();
    approval = Completer<std::optional<QString>>();
    RawEnd peer(viewerChannel());
    peer.send(offerMessage("late-1", "a.txt", 3));
    ASSERT_TRUE(waitUntil([&] { return !offers.empty(); }));
    peers.offerer.pc->dispose();
    ASSERT_EQ(hostChannel().state(), RtcDataChannelState::closed);
    approval->complete(folder);
    EXPECT_TRUE(waitUntil([&] { return hostReported(FileTransferPhase::failed); }));
    EXPECT_TRUE(folderEntries().isEmpty()) << folderEntries().join(u',').toStdString();
}

TEST_F(PeerFileTransferTest, SenderStopsAsSoonAsTheReceiverFails)
{
    constexpr qint64 size = 64 * 1024 * 1024;
    makeSender();
    RawEnd receiver(hostChannel());
    std::string id;
    receiver.onText = [&](const Json& message) {
        if (message["type"] == "FileTransferOffer") {
            id = message["id"];
            receiver.send(Json{{"type", "FileTransferAccepted"}, {"id", id}});
        }
    };
    bool failedSent = false;
    receiver.onBinary = [&] {
        if (!failedSent && receiver.binaryBytes >= 1024 * 1024) {
            failedSent = true;
            receiver.send(Json{{"type", "FileTransferFailed"}, {"id", id}, {"reason", "Disco pieno."}});
        }
    };
    EXPECT_EQ(errorMessage([&] { runTask(sender->sendFile(generatedFile(size, 1 << 20), QStringLiteral("a.bin"), size), 60s); }),
              QStringLiteral("Disco pieno."));
    // Only what was already queued when the failure arrived went out, far from the whole file.
    test::spin(300ms);
    EXPECT_LT(receiver.binaryBytes, 8 * 1024 * 1024);
    EXPECT_TRUE(receiver.waitFor("FileTransferCancel"));
    EXPECT_FALSE(receiver.waitFor("FileTransferComplete", 0ms));
}

TEST_F(PeerFileTransferTest, ReasonsSentToThePeerNeverNameLocalPaths)
{
    RawEnd peer(viewerChannel());
    host = std::make_unique<PeerFileTransferHost>(
        hostChannel(),
        [this](const FileTransferOffer&) -> QCoro::Task<std::optional<QString>> {
            co_await delay(1ms);
            throw StateError(QStringLiteral("Cartella non scrivibile: ") + folder);
        },
        nullptr);
    peer.send(offerMessage("t-1", "a.txt", 3));
    auto rejected = peer.waitFor("FileTransferRejected");
    ASSERT_TRUE(rejected);
    EXPECT_EQ((*rejected)["reason"], "Impossibile preparare la ricezione del file.");
    runTask(host->dispose());

    // A destination that cannot be a folder: the reason names what failed, not where.
    peer.texts.clear();
    QFile blocker(folder);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    host = std::make_unique<PeerFileTransferHost>(
        hostChannel(),
        [this](const FileTransferOffer&) -> QCoro::Task<std::optional<QString>> {
            co_return folder + QStringLiteral("/sotto");
        },
        nullptr);
    peer.send(offerMessage("t-2", "a.txt", 3));
    rejected = peer.waitFor("FileTransferRejected");
    ASSERT_TRUE(rejected);
    EXPECT_EQ((*rejected)["reason"], "Impossibile creare la cartella di destinazione.");
}

TEST_F(PeerFileTransferTest, DisposingTheSenderEndsAWaitingTransfer)
{
    makeSender();
    makeHost();
    approval = Completer<std::optional<QString>>();
    QString error;
    [](PeerFileTransferSender& s, QString& e) -> QCoro::Task<void> {
        try {
            co_await s.sendFile(bytesOf("abc"), QStringLiteral("a.txt"), 3);
        } catch (const StateError& failure) {
            e = failure.message();
        }
    }(*sender, error);
    ASSERT_TRUE(waitUntil([&] { return !offers.empty(); }));
    EXPECT_EQ(errorMessage([&] { runTask(sender->sendFile(bytesOf("abc"), QStringLiteral("b.txt"), 3)); }),
              QStringLiteral("Un trasferimento è già attivo."));
    sender->dispose();
    ASSERT_TRUE(waitUntil([&] { return !error.isEmpty(); }));
    EXPECT_EQ(error, QStringLiteral("Sessione terminata."));
    EXPECT_EQ(senderReports.back().phase, FileTransferPhase::failed);
    EXPECT_FALSE(sender->isOpen());
    EXPECT_EQ(errorMessage([&] { runTask(sender->sendFile(bytesOf("abc"), QStringLiteral("a.txt"), 3)); }),
              QStringLiteral("Canale di trasferimento non disponibile."));
    approval->complete(std::nullopt);
}

}  // namespace
