// The tenant cloud files client against a scripted storage service: what it sends, how it reads
// listings and how it words refusals.

#include "app/services/cloud/zembra_cloud_download_saver.h"
#include "app/services/cloud/zembra_cloud_files_api.h"
#include "platform/errors/errors.h"
#include "platform/json/json_read.h"
#include "tests/support/run_task.h"
#include "tests/support/scripted_file_dialogs.h"
#include "tests/support/scripted_http_server.h"

#include <QDir>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <gtest/gtest.h>

using zembra::ArgumentError;
using zembra::Json;
using zembra::StateError;
using zembra::ZembraCloudFilesApi;
using zembra::ZembraCloudPage;
using zembra::test::runTask;
using zembra::test::ScriptedHttpServer;

namespace {

// The bucket segment must match the one set in makeApi. Listing and creating use this path itself,
// while requests for a single object append a slash and the escaped object name.
const QByteArray listPath = "/v0/b/bucket-test/o";

// Each test gets its own server and token counter, so the recorded requests and counts start from
// nothing.
class CloudFilesScripted : public ::testing::Test {
protected:
    // The default token carries blanks on both sides, which the client must trim before it builds
    // the authorization header. Passing no value stands for a signed-out user. The storage address
    // is given a trailing slash on purpose, since the paths checked later must not contain a
    // doubled one.
    std::unique_ptr<ZembraCloudFilesApi> makeApi(std::optional<QString> token = QStringLiteral(" id-token "))
    {
        return std::make_unique<ZembraCloudFilesApi>(zembra::ZembraCloudFilesApiOptions{
            .tenantId = QStringLiteral("T1"),
            .idTokenProvider = [this, token]() -> QCoro::Task<std::optional<QString>> {
                // Counting the calls lets a test prove that bad input is refused before a token is
                // even asked for.
                ++tokenRequests;
                co_return token;
            },
            .bucket = QStringLiteral("bucket-test"),
            .storageBaseUrl = server.baseUrl() + QStringLiteral("/"),
        });
    }

    // Without a '?' indexOf gives -1, so mid starts at 0 and the whole path is parsed as a query.
    // Values stay percent-encoded inside QUrlQuery, which is why callers ask for FullyDecoded
    // where it matters.
    static QUrlQuery queryOf(const ScriptedHttpServer::Request& request)
    {
        const QByteArray target = request.path;
        return QUrlQuery(QString::fromUtf8(target.mid(target.indexOf('?') + 1)));
    }

    // A path without a query is returned whole, so it can be compared with listPath or used as an
    // object's address.
    static QByteArray pathOf(const ScriptedHttpServer::Request& request)
    {
        return request.path.left(request.path.indexOf('?') < 0 ? request.path.size() : request.path.indexOf('?'));
    }

    // Covers both kinds of failure the client raises: StateError for refusals and lost sessions,
    // ArgumentError for bad input, whose text includes the argument's name. An exception of
    // another type escapes and fails the test.
    static QString messageOf(const std::function<void()>& action)
    {
        try {
            action();
        } catch (const StateError& error) {
            return error.message();
        } catch (const ArgumentError& error) {
            return error.text();
        }
        return QStringLiteral("(no failure)");
    }

    ScriptedHttpServer server;
    int tokenRequests = 0;
};

}  // namespace

TEST_F(CloudFilesScripted, ListingAsksForOneFolderPageWithTheTokenAndNoEmptyPageToken)
{
    // An object without prefixes, items or a page token is a valid, empty listing.
    server.setScript([](const auto&) { return ScriptedHttpServer::Response{.body = "{}"}; });
    auto api = makeApi();
    // The three calls differ in form: the root without a token, a messy path with an empty token,
    // and the same folder spelled plainly with a real token.
    runTask(api->listChildren(QString()));
    runTask(api->listChildren(QStringLiteral("  \\Cartella è//sotto\\ "), QString()));
    runTask(api->listChildren(QStringLiteral("Cartella è/sotto"), QStringLiteral("pagina+2")));
    // An assertion, because the requests are read by index below.
    ASSERT_EQ(server.requests().size(), 3u);

    const auto& root = server.requests()[0];
    EXPECT_EQ(root.method, "GET");
    EXPECT_EQ(pathOf(root), listPath);
    EXPECT_EQ(root.headers.value("authorization"), "Firebase id-token");
    // Compared undecoded, so the escaping and the order of parameters are fixed too. The prefix
    // ends in a slash; without it, a listing for T1 would also match names under a tenant such as
    // T10.
    EXPECT_EQ(root.path.mid(root.path.indexOf('?') + 1), "prefix=tenant-cloud%2FT1%2F&delimiter=%2F&maxResults=100");

    for (int i : {1, 2}) {
        const QUrlQuery query = queryOf(server.requests()[i]);
        EXPECT_EQ(query.queryItemValue(QStringLiteral("prefix"), QUrl::FullyDecoded),
                  QStringLiteral("tenant-cloud/T1/Cartella è/sotto/"));
    }
    // An empty page token counts as none and must not be sent as an empty parameter.
    EXPECT_FALSE(queryOf(server.requests()[1]).hasQueryItem(QStringLiteral("pageToken")));
    EXPECT_EQ(queryOf(server.requests()[2]).queryItemValue(QStringLiteral("pageToken"), QUrl::FullyDecoded),
              QStringLiteral("pagina+2"));
}

TEST_F(CloudFilesScripted, ListingKeepsOnlyChildrenOfTheFolderSortedWithSizesFromEveryForm)
{
    server.setScript([](const ScriptedHttpServer::Request& request) {
        const QByteArray path = request.path.left(request.path.indexOf('?') < 0 ? request.path.size()
                                                                                  : request.path.indexOf('?'));
        if (path == listPath) {
            return ScriptedHttpServer::Response{.body = R"({
              "prefixes": ["tenant-cloud/T1/docs/z/", "tenant-cloud/T1/altro/", "tenant-cloud/T2/docs/x/",
                           "tenant-cloud/T1/docs/", 7, "tenant-cloud/T1/docs/Alfa//", "tenant-cloud/T1/docs/z/y/",
                           "tenant-cloud/T1/docs/../", "tenant-cloud/T1/docs/./"],
              "items": [
                {"name": "tenant-cloud/T1/docs/b.txt", "size": "42", "updated": "2025-03-05T09:07:00.123+02:00"},
                {"name": "tenant-cloud/T1/docs/A.txt", "size": 7.0, "updated": "non una data"},
                {"name": "tenant-cloud/T1/docs/vuoto.bin", "size": "abc"},
                {"name": "tenant-cloud/T1/docs/guasto.bin", "size": 0},
                {"name": "tenant-cloud/T1/docs/.zembra-folder", "size": "0"},
                {"name": "tenant-cloud/T1/docs/cartella/"},
                {"name": "tenant-cloud/T1/fuori.txt", "size": "1"},
                {"name": "tenant-cloud/T1/docs/z/profondo.txt", "size": "3"},
                {"name": "tenant-cloud/T1/docs/..", "size": "3"},
                {"name": "tenant-cloud/T1/docs/.", "size": "3"},
                {"name": "tenant-cloud/T1/docs/negativo.txt", "size": "-5"},
                "non un oggetto"
              ],
              "nextPageToken": "next"})"};
        }
        // Metadata: one object answers its size, the other fails.
        if (path.endsWith("vuoto.bin")) {
            return ScriptedHttpServer::Response{.body = R"({"size": "9"})"};
        }
        return ScriptedHttpServer::Response{.status = 500, .body = "guasto"};
    });
    const ZembraCloudPage page = runTask(makeApi()->listChildren(QStringLiteral("docs")));

    std::vector<std::tuple<QString, QString, bool, qint64>> seen;
    for (const auto& entry : page.entries) {
        seen.emplace_back(entry.name, entry.path, entry.isFolder, entry.sizeBytes);
    }
    const std::vector<std::tuple<QString, QString, bool, qint64>> expected{
        {QStringLiteral("Alfa"), QStringLiteral("docs/Alfa"), true, 0},
        {QStringLiteral("z"), QStringLiteral("docs/z"), true, 0},
        {QStringLiteral("A.txt"), QStringLiteral("docs/A.txt"), false, 7},
        {QStringLiteral("b.txt"), QStringLiteral("docs/b.txt"), false, 42},
        {QStringLiteral("guasto.bin"), QStringLiteral("docs/guasto.bin"), false, 0},
        {QStringLiteral("negativo.txt"), QStringLiteral("docs/negativo.txt"), false, 0},
        {QStringLiteral("vuoto.bin"), QStringLiteral("docs/vuoto.bin"), false, 9},
    };
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(page.nextPageToken, QStringLiteral("next"));

    const auto& b = page.entries[3];
    ASSERT_TRUE(b.updated);
    EXPECT_EQ(b.updated->offsetFromUtc(), 2 * 3600);
    EXPECT_EQ(b.updated->toUTC(), QDateTime(QDate(2025, 3, 5), QTime(7, 7, 0, 123), Qt::UTC));
    EXPECT_FALSE(page.entries[2].updated);
    EXPECT_FALSE(page.entries[0].updated);

    // One metadata request per file without a size, each object name escaped as one path component.
    std::vector<QByteArray> metadataPaths;
    for (const auto& request : server.requests()) {
        if (pathOf(request) != listPath) {
            metadataPaths.push_back(request.path);
        }
    }
    EXPECT_EQ(metadataPaths, (std::vector<QByteArray>{listPath + "/tenant-cloud%2FT1%2Fdocs%2Fvuoto.bin",
                                                       listPath + "/tenant-cloud%2FT1%2Fdocs%2Fguasto.bin",
                                                       listPath + "/tenant-cloud%2FT1%2Fdocs%2Fnegativo.txt"}));
}

// A listing far beyond the page it asked for costs no more size lookups than a full page.
TEST_F(CloudFilesScripted, SizeLookupsOfOneListingAreBounded)
{
    Json items = Json::array();
    for (int i = 0; i < 150; ++i) {
        items.push_back(Json{{"name", QStringLiteral("tenant-cloud/T1/f%1.txt").arg(i, 3, 10, QChar(u'0')).toStdString()}});
    }
    const QByteArray listing = QByteArray::fromStdString(Json{{"items", items}}.dump());
    server.setScript([&](const ScriptedHttpServer::Request& request) {
        return ScriptedHttpServer::Response{.body = pathOf(request) == listPath ? listing : R"({"size": 4})"};
    });
    const ZembraCloudPage page = runTask(makeApi()->listChildren(QString()));
    ASSERT_EQ(page.entries.size(), 150u);
    EXPECT_EQ(page.entries[99].sizeBytes, 4);
    EXPECT_EQ(page.entries[100].sizeBytes, 0);
    EXPECT_EQ(server.requests().size(), 1u + 100u);
}

TEST_F(CloudFilesScripted, ListingThatIsNoObjectFailsWithTheJsonError)
{
    // An array is valid JSON, so what is tested is the check of the top-level type and not the
    // parser.
    server.setScript([](const auto&) { return ScriptedHttpServer::Response{.body = "[1, 2]"}; });
    EXPECT_THROW(runTask(makeApi()->listChildren(QString())), zembra::FormatError);
}

TEST_F(CloudFilesScripted, RefusalsReadAsTheirItalianTextsWithACutDetail)
{
    // Longer than the 240 characters a detail may have, so the expected text keeps 240 of the 300
    // and ends in an ellipsis.
    const QByteArray longBody = QByteArray(300, 'x');
    struct Case {
        int status;
        QByteArray body;
        QString expected;
    };
    // A 401 ignores its body, a body of blanks adds no detail, and other bodies are trimmed and
    // quoted as they stand, JSON included. A 302 is reported as a failure just like the 500.
    const std::vector<Case> cases{
        {401, "scaduto", QStringLiteral("La sessione Zembra è scaduta. Accedi di nuovo.")},
        {403, longBody,
         QStringLiteral("Accesso Cloud negato (403). Dettaglio: ") + QString(240, QLatin1Char('x')) + QStringLiteral("…")},
        {403, "  \n ", QStringLiteral("Accesso Cloud negato (403).")},
        {404, " manca ", QStringLiteral("File o cartella non trovati (404). Dettaglio: manca")},
        {500, R"({"error":"boom"})", QStringLiteral(R"(Operazione Cloud non riuscita (500). Dettaglio: {"error":"boom"})")},
        {302, "", QStringLiteral("Operazione Cloud non riuscita (302).")},
    };
    auto api = makeApi();
    for (const Case& c : cases) {
        // The script is replaced for each case. It holds c by reference, which works because the
        // vector outlives all the requests made here.
        server.setScript([&c](const auto&) { return ScriptedHttpServer::Response{.status = c.status, .body = c.body}; });
        SCOPED_TRACE(c.status);
        // Listing, deleting, downloading and creating a folder must word a refusal identically, so
        // each case goes through all four.
        EXPECT_EQ(messageOf([&] { runTask(api->listChildren(QString())); }), c.expected);
        EXPECT_EQ(messageOf([&] { runTask(api->deleteFile(QStringLiteral("a.txt"))); }), c.expected);
        EXPECT_EQ(messageOf([&] { (void)runTask(api->downloadStream(QStringLiteral("a.txt"))); }), c.expected);
        EXPECT_EQ(messageOf([&] { runTask(api->createFolder(QStringLiteral("a"), QString())); }), c.expected);
    }
}

TEST_F(CloudFilesScripted, BadPathsNamesAndMissingTokensFailBeforeAnyRequest)
{
    auto api = makeApi();
    const QString badFolder = QStringLiteral("Invalid argument (path): Percorso cartella non valido.");
    const QString badFile = QStringLiteral("Invalid argument (path): Percorso file non valido.");
    const QString badName = QStringLiteral("Invalid argument (name): Nome file o cartella non valido.");
    EXPECT_EQ(messageOf([&] { runTask(api->listChildren(QStringLiteral("a/../b"))); }), badFolder);
    EXPECT_EQ(messageOf([&] { runTask(api->listChildren(QStringLiteral("./a"))); }), badFolder);
    // Only separators and blanks remain, so the path normalizes to nothing. That means the root
    // when listing, but it cannot name a file.
    EXPECT_EQ(messageOf([&] { (void)runTask(api->downloadStream(QStringLiteral("  //\\ "))); }), badFile);
    EXPECT_EQ(messageOf([&] { runTask(api->deleteFile(QStringLiteral(""))); }), badFile);
    // Backslashes count as separators, which exposes the ".." segment. The text is the folder one
    // even for a file operation, so dot segments are refused ahead of the check for an empty file
    // path.
    EXPECT_EQ(messageOf([&] { runTask(api->deleteFile(QStringLiteral("x\\..\\y"))); }), badFolder);
    // A name must be one plain segment: not blank, not a dot segment, without either kind of slash
    // and without a null character. The marker's name is reserved, because listings leave out an
    // object called that.
    for (const QString& name : {QStringLiteral("  "), QStringLiteral(".."), QStringLiteral("."),
                                QStringLiteral(".zembra-folder"), QStringLiteral("a/b"), QStringLiteral("a\\b"),
                                QStringLiteral("a") + QChar(0) + QStringLiteral("b")}) {
        EXPECT_EQ(messageOf([&] { runTask(api->createFolder(name, QString())); }), badName) << name.toStdString();
    }
    // The stream is default-constructed and has no content to give, so the name has to be refused
    // before the stream is touched.
    EXPECT_EQ(messageOf([&] { runTask(api->uploadBytes(zembra::ByteStream(), QStringLiteral("a/b"), QString(), 0)); }),
              badName);
    // Paths and names are checked first, so none of the calls above got as far as the token
    // provider.
    EXPECT_EQ(tokenRequests, 0);

    // No token and a blank token are treated alike, with the same text as a 401 from the service.
    for (const std::optional<QString>& token : {std::optional<QString>(), std::optional<QString>(QStringLiteral("  "))}) {
        auto signedOut = makeApi(token);
        EXPECT_EQ(messageOf([&] { runTask(signedOut->listChildren(QString())); }),
                  QStringLiteral("La sessione Zembra è scaduta. Accedi di nuovo."));
    }
    // Here the provider was asked, but without a usable token nothing may be sent.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(CloudFilesScripted, NewFolderWritesATrimmedMarkerObject)
{
    server.setScript([](const auto&) { return ScriptedHttpServer::Response{.body = "{}"}; });
    // The blanks are cut from the new name before it is joined to its parent, while those inside
    // it stay.
    runTask(makeApi()->createFolder(QStringLiteral("  Nuova & bella  "), QStringLiteral("a/b")));
    ASSERT_EQ(server.requests().size(), 1u);
    const auto& request = server.requests()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(pathOf(request), listPath);
    EXPECT_EQ(request.headers.value("content-type"), "application/x-directory");
    // The folder exists only through the marker's name, so the object needs no content.
    EXPECT_TRUE(request.body.isEmpty());
    const QUrlQuery query = queryOf(request);
    EXPECT_EQ(query.queryItemValue(QStringLiteral("uploadType")), QStringLiteral("media"));
    // The & must travel escaped; sent raw, it would end the parameter and leave only "Nuova " as
    // the last segment.
    EXPECT_EQ(query.queryItemValue(QStringLiteral("name"), QUrl::FullyDecoded),
              QStringLiteral("tenant-cloud/T1/a/b/Nuova & bella/.zembra-folder"));
}

// A body that ends before its declared length, or a connection that breaks, is no download.
TEST_F(CloudFilesScripted, ShortDownloadLeavesNoFile)
{
    // The service announces 5000 bytes and sends 1000, so the body ends 4000 bytes early.
    server.setScript([](const auto&) {
        return ScriptedHttpServer::Response{.body = QByteArray(1000, 'a'), .declaredLength = 5000};
    });
    QTemporaryDir folder;
    zembra::test::ScriptedFileDialogs dialogs;
    dialogs.folders.push_back(folder.path());
    auto api = makeApi();
    // This step succeeds, since the status is fine; the shortfall appears only once the saver
    // reads the stream.
    auto stream = runTask(api->downloadStream(QStringLiteral("a.txt")));
    EXPECT_ANY_THROW(runTask(zembra::saveZembraCloudDownload(QStringLiteral("a.txt"), std::move(stream), dialogs)));
    // A partial file must not remain either, under the final name or another ordinary one.
    EXPECT_TRUE(QDir(folder.path()).isEmpty());
}

// Cancelling the destination drops the download instead of receiving the rest for nothing.
TEST_F(CloudFilesScripted, CancelledDestinationAbortsTheDownload)
{
    server.setScript([](const auto&) {
        // 2000 bytes in steps of 50 ms make the 100 s named below, that is one byte per step, far
        // beyond the time allowed for the save.
        return ScriptedHttpServer::Response{.body = QByteArray(2000, 'a'), .dribbleEvery = std::chrono::milliseconds(50)};
    });
    // No folder is queued, which the dialog answers as if the user had cancelled.
    zembra::test::ScriptedFileDialogs dialogs;
    auto api = makeApi();
    auto stream = runTask(api->downloadStream(QStringLiteral("a.txt")));
    // The whole body would take 100 s.
    runTask(zembra::saveZembraCloudDownload(QStringLiteral("a.txt"), std::move(stream), dialogs),
            std::chrono::seconds(20));
    // The user was asked exactly once. As the save above returned without an exception, cancelling
    // does not count as an error.
    EXPECT_EQ(dialogs.titles, QStringList{QStringLiteral("Scegli la cartella di destinazione")});
}
