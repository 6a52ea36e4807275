// The backend's object storage for tenant cloud files: who may touch which names, listing pages,
// and objects kept across restarts.

#include "tests/backend/backend_fixture.h"
#include "tests/backend/raw_http_connection.h"
#include "tests/support/run_task.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>

namespace zembra::test {
namespace {

// Common start of all storage paths: a listing adds a query to it, a single object adds a slash
// and its encoded name.
const QString objects = QStringLiteral("/v0/b/zembra-local.appspot.com/o");

// toPercentEncoding also escapes slashes, so "d/a/2" becomes "d%2Fa%2F2" and the whole name stays
// one path segment. The query is appended as it stands, so callers must pass it already encoded.
QString objectPath(const QString& name, const QString& query = {})
{
    return objects + QLatin1Char('/') + QString::fromLatin1(QUrl::toPercentEncoding(name))
           + (query.isEmpty() ? QString() : QLatin1Char('?') + query);
}

// An upload is posted to the collection, with the object's name as a query value instead of a part
// of the path.
QString uploadPath(const QString& name)
{
    return objects + QStringLiteral("?uploadType=media&name=") + QString::fromLatin1(QUrl::toPercentEncoding(name));
}

// Gives the storage tests a signed-in receiver and the name prefix of its tenant. Both are read
// from the running backend, so a test with its own configuration must call startBackend before it
// uses either.
class BackendStorage : public BackendFixture {
protected:
    // A receiver of the package's tenant signed in to the cloud: its "Authorization" header.
    HttpClient::Headers deviceAuthorization(const QString& packageId, const QString& packageToken)
    {
        // Each reply feeds the next request: the enrolment gives the device's id and token, these
        // give a custom token, and that gives the ID token. A step that fails passes on empty
        // strings, so the trouble surfaces at the status check after the last step.
        HttpResult enrolled = http->post(QStringLiteral("/zembra_device_enroll_with_package"),
                                         {{"packageId", packageId.toStdString()},
                                          {"packageToken", packageToken.toStdString()},
                                          {"displayName", "PC"},
                                          {"appVersion", "1.0.96"},
                                          {"deviceKind", "quick_support"},
                                          {"platform", "macos"}});
        HttpResult minted = http->post(QStringLiteral("/zembra_device_create_cloud_auth_token"),
                                       {{"deviceId", enrolled.body.value("deviceId", "")},
                                        {"deviceToken", enrolled.body.value("deviceToken", "")}});
        HttpResult signedIn = http->post(
            QStringLiteral("/identitytoolkit.googleapis.com/v1/accounts:signInWithCustomToken?key=k"),
            {{"token", minted.body.value("customToken", "")}, {"returnSecureToken", true}});
        // EXPECT rather than ASSERT, because a fatal assertion returns without a value and this
        // function has to return the headers.
        EXPECT_EQ(signedIn.status, 200) << signedIn.raw.toStdString();
        // The list holds this one header, which is why tests that write raw requests can take its
        // value with front().second.
        return {{"authorization", "Firebase " + QByteArray::fromStdString(signedIn.body.value("idToken", ""))}};
    }

    HttpClient::Headers deviceAuthorization()
    {
        return deviceAuthorization(backend->packageId(), backend->packageToken());
    }

    // Ends in a slash, so names are appended directly and cutting root().size() characters from a
    // listed name gives back the part a test chose.
    QString root() const { return QStringLiteral("tenant-cloud/") + backend->tenantId() + QLatin1Char('/'); }
};

TEST_F(BackendStorage, ChecksTheTokenTheTenantAndTheName)
{
    BackendConfig config = BackendConfig::standard();
    config.tenants.push_back({.id = QStringLiteral("tenant-chiuso"), .name = QStringLiteral("Chiuso"), .cloudAccess = false});
    // This package belongs to the tenant without cloud access and takes over the first package's
    // token. Its receiver can therefore enrol and sign in with backend->packageToken(), and is
    // turned away only when it reaches the storage.
    config.packages.push_back(
        {.id = QStringLiteral("package-chiuso"), .token = config.packages[0].token, .tenantId = QStringLiteral("tenant-chiuso")});
    startBackend(config);
    const auto device = deviceAuthorization();
    const auto closed = deviceAuthorization(QStringLiteral("package-chiuso"), backend->packageToken());
    const auto operatorAuth = HttpClient::Headers{{"authorization", "Firebase " + signInOperator().toLatin1()}};
    // The one object that must exist: the operator's read below expects to find it, and the
    // listing after the cases expects it and nothing else.
    ASSERT_EQ(http->send("POST", uploadPath(root() + QStringLiteral("a.txt")), device, "ciao").status, 200);

    struct Case {
        const char* what;
        QByteArray method;
        QString path;
        HttpClient::Headers headers;
        int status;
    };
    // The expected codes separate the reasons: 401 for a missing or forged token, 400 for a
    // malformed name, 403 for a proper request outside what the token covers, 404 for nothing
    // there. Dots are not percent-encoded but slashes are, so the backend has to judge the decoded
    // name. In "a/../../x" the first ".." undoes "a" and the second would leave the tenant.
    const std::vector<Case> cases{
        {"no token", "GET", objectPath(root() + QStringLiteral("a.txt")), {}, 401},
        {"forged token", "GET", objectPath(root() + QStringLiteral("a.txt")), {{"authorization", "Firebase a.b.c"}}, 401},
        {"another tenant's prefix", "GET", objects + QStringLiteral("?prefix=tenant-cloud%2Ftenant-chiuso%2F"), device, 403},
        {"no prefix", "GET", objects, device, 403},
        {"tenant without cloud access", "GET", objects + QStringLiteral("?prefix=tenant-cloud%2Ftenant-chiuso%2F"), closed, 403},
        {"climbing out of the tenant", "GET", objectPath(root() + QStringLiteral("../tenant-chiuso/x")), device, 400},
        {"upload climbing out", "POST", uploadPath(root() + QStringLiteral("a/../../x")), device, 400},
        {"dot segment", "DELETE", objectPath(root() + QStringLiteral("./a.txt")), device, 400},
        {"the root itself", "POST", uploadPath(root()), device, 403},
        {"control character", "POST", uploadPath(root() + QStringLiteral("a\nb")), device, 400},
        {"other bucket", "GET", QStringLiteral("/v0/b/altro/o?prefix=") + QUrl::toPercentEncoding(root()), device, 404},
        {"missing object", "GET", objectPath(root() + QStringLiteral("manca.txt")), device, 404},
        {"operator of the tenant", "GET", objectPath(root() + QStringLiteral("a.txt"), QStringLiteral("alt=media")),
         operatorAuth, 200},
    };
    for (const Case& c : cases) {
        const HttpResult reply = http->send(c.method, c.path, c.headers);
        EXPECT_EQ(reply.status, c.status) << c.what << ": " << reply.raw.toStdString();
    }
    // Refused uploads stored nothing.
    const HttpResult listed = http->send("GET", objects + QStringLiteral("?prefix=") + QUrl::toPercentEncoding(root()), device);
    EXPECT_EQ(listed.body["items"].size(), 1u) << listed.raw.toStdString();
    // Refusals are logged without the token or the tenant's object names.
    EXPECT_TRUE(backend->errorOutput().contains(QStringLiteral("storage GET -> 404")));
    // "Firebase" opens every well-formed Authorization value sent here, so finding it would mean
    // that a header had reached the log. "manca" is part of the name asked for in the
    // missing-object case.
    EXPECT_FALSE(backend->errorOutput().contains(QStringLiteral("Firebase")));
    EXPECT_FALSE(backend->errorOutput().contains(QStringLiteral("manca")));
}

TEST_F(BackendStorage, ListsPagesOfFilesAndFolderPrefixesInNameOrder)
{
    const auto device = deviceAuthorization();
    // Each file's content is its own short name, so "d/b" and "d/e" are 3 bytes long. "altro" lies
    // outside the listed folder and must not appear.
    for (const QString& name : {QStringLiteral("d/a/1"), QStringLiteral("d/a/2"), QStringLiteral("d/b"),
                                QStringLiteral("d/c/x/1"), QStringLiteral("d/e"), QStringLiteral("altro")}) {
        ASSERT_EQ(http->send("POST", uploadPath(root() + name), device, name.toUtf8()).status, 200);
    }
    const QString prefix = QString::fromLatin1(QUrl::toPercentEncoding(root() + QStringLiteral("d/")));
    QStringList seen;
    QString token;
    int pages = 0;
    do {
        // With the delimiter, names that go deeper than "d/" fold into one folder entry: d/a/1 and
        // d/a/2 into "d/a/", d/c/x/1 into "d/c/". Folders and files count together towards the two
        // results of a page.
        QString path = objects + QStringLiteral("?prefix=") + prefix + QStringLiteral("&delimiter=%2F&maxResults=2");
        if (!token.isEmpty()) {
            path += QStringLiteral("&pageToken=") + token;
        }
        const HttpResult page = http->send("GET", path, device);
        ASSERT_EQ(page.status, 200) << page.raw.toStdString();
        // Folders are collected before files on every page, so seen matches name order only
        // because in both pages the folder sorts first: "d/a/" before "d/b", then "d/c/" before
        // "d/e". Other names could need a merge here.
        for (const auto& folder : page.body["prefixes"]) {
            seen.append(QString::fromStdString(folder.get<std::string>()).mid(root().size()));
        }
        for (const auto& item : page.body["items"]) {
            // The size arrives as a JSON string, and reading it as a number would throw.
            seen.append(QString::fromStdString(item["name"].get<std::string>()).mid(root().size()) + QStringLiteral(" ")
                        + QString::fromStdString(item["size"].get<std::string>()));
        }
        token = QString::fromStdString(page.body.value("nextPageToken", ""));
        // The cap of 10 ends the loop if the backend keeps handing out page tokens.
        ++pages;
    } while (!token.isEmpty() && pages < 10);
    EXPECT_EQ(seen, (QStringList{QStringLiteral("d/a/"), QStringLiteral("d/b 3"), QStringLiteral("d/c/"),
                                 QStringLiteral("d/e 3")}));
    // Four entries fill two pages exactly, so the second page is full and must still come without
    // a token; otherwise an empty third page would be fetched.
    EXPECT_EQ(pages, 2);

    // With alt=media the reply is the object's content; without it, as in the next request, it is
    // a JSON description of the object.
    const HttpResult content = http->send("GET", objectPath(root() + QStringLiteral("d/a/2"), QStringLiteral("alt=media")), device);
    EXPECT_EQ(content.raw, QByteArray("d/a/2"));
    const HttpResult metadata = http->send("GET", objectPath(root() + QStringLiteral("d/b")), device);
    EXPECT_EQ(metadata.body.value("size", ""), "3");
    EXPECT_EQ(metadata.body.value("contentType", ""), "application/octet-stream");
    EXPECT_EQ(http->send("DELETE", objectPath(root() + QStringLiteral("d/b")), device).status, 204);
    EXPECT_EQ(http->send("GET", objectPath(root() + QStringLiteral("d/b")), device).status, 404);
}

TEST_F(BackendStorage, KeepsObjectsBesideTheStateFileAcrossRestarts)
{
    QTemporaryDir folder;
    BackendConfig config = BackendConfig::standard();
    config.statePath = folder.filePath(QStringLiteral("state.json"));
    startBackend(config);
    // Not const, because the receiver signs in anew after the restart.
    auto device = deviceAuthorization();
    ASSERT_EQ(http->send("POST", uploadPath(root() + QStringLiteral("resta.txt")), device, "primo").status, 200);
    // The second upload under one name replaces the first. After the restart only "secondo" may be
    // served, and the content of "primo" must not remain as an extra file.
    ASSERT_EQ(http->send("POST", uploadPath(root() + QStringLiteral("resta.txt")), device, "secondo").status, 200);
    ASSERT_EQ(http->send("POST", uploadPath(root() + QStringLiteral("via.txt")), device, "x").status, 200);
    ASSERT_EQ(http->send("DELETE", objectPath(root() + QStringLiteral("via.txt")), device).status, 204);
    backend->stop();
    // What a crash can leave: content nothing names yet, and a record cut short.
    const QDir storage(folder.filePath(QStringLiteral("state-storage")));
    for (const auto& [name, content] : {std::pair{"abc.17.data", "mezzo"}, std::pair{"def.json", "{\"name\":"}}) {
        QFile stray(storage.filePath(QString::fromLatin1(name)));
        // Opening for writing creates the file but not its folder, so this also fails if the
        // backend did not make "state-storage" beside state.json. The backend is stopped by now,
        // and each file is closed at the end of its turn, before the next start looks at the
        // folder.
        ASSERT_TRUE(stray.open(QIODevice::WriteOnly));
        stray.write(content);
    }

    startBackend(config);
    device = deviceAuthorization();
    EXPECT_EQ(http->send("GET", objectPath(root() + QStringLiteral("resta.txt"), QStringLiteral("alt=media")), device).raw,
              QByteArray("secondo"));
    EXPECT_EQ(http->send("GET", objectPath(root() + QStringLiteral("via.txt")), device).status, 404);
    // One record and one content file for the one object; no name of the tenant's on disk.
    QStringList stored = storage.entryList(QDir::Files);
    // The cut-off record is left out of the count, so the test does not settle whether the backend
    // keeps or removes it. The other stray file must be gone.
    stored.removeAll(QStringLiteral("def.json"));
    EXPECT_EQ(stored.size(), 2) << stored.join(QLatin1Char(' ')).toStdString();
    EXPECT_FALSE(stored.contains(QStringLiteral("abc.17.data")));
    // filter looks for the text anywhere in a file name, so a name carrying "resta" with something
    // added would be found as well.
    EXPECT_TRUE(stored.filter(QStringLiteral("resta")).isEmpty());
}

// Needs no running backend and so does not use the fixture: it runs the program with --help and
// reads its standard output.
TEST(BackendStorageHelp, DocumentsTheStorageRoutes)
{
    QProcess process;
    process.start(QStringLiteral(ZEMBRA_BIN_DIR "/zembra-backend"), {QStringLiteral("--help")});
    // False if the program could not be started or has not ended within ten seconds, so the help
    // option has to print and exit by itself.
    ASSERT_TRUE(process.waitForFinished(10'000));
    const QString help = QString::fromUtf8(process.readAllStandardOutput());
    EXPECT_TRUE(help.contains(QStringLiteral("/v0/b/<bucket>/o"))) << help.toStdString();
    EXPECT_TRUE(help.contains(QStringLiteral("tenant-cloud/<the token's tenant>/")));
}

TEST_F(BackendStorage, UploadsHaveTheirOwnBodyLimitAndContentStreamsBack)
{
    const auto device = deviceAuthorization();
    // Past a function's limit, within an upload's; it goes back out in many pieces.
    QByteArray content(3 * 1024 * 1024 + 17, Qt::Uninitialized);
    for (qsizetype i = 0; i < content.size(); ++i) {
        // The buffer starts uninitialised, so every byte has to be set here. i * 7 alone repeats
        // every 256 bytes; adding i / 4096 shifts the pattern from one 4 KiB block to the next.
        // Byte 0 is 0, while byte 4096 is 28,672 + 1, whose low eight bits are 1. Pieces swapped
        // or sent twice within a MiB therefore show up in the comparison.
        content[i] = char(i * 7 + i / 4096);
    }
    ASSERT_EQ(http->send("POST", uploadPath(root() + QStringLiteral("grande.bin")), device, content).status, 200);
    const HttpResult downloaded =
        http->send("GET", objectPath(root() + QStringLiteral("grande.bin"), QStringLiteral("alt=media")), device);
    EXPECT_EQ(downloaded.status, 200);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two values of 3 MiB each.
    EXPECT_TRUE(downloaded.raw == content);

    // An upload past its own limit is refused before a byte of it is sent.
    RawHttpConnection tooLarge(backend->port());
    // Sends the head alone, declaring 314,572,800 bytes. The 413 must come from the declared
    // length, since no content follows it.
    tooLarge.send("POST " + uploadPath(root() + QStringLiteral("troppo.bin")).toLatin1()
                  + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + device.front().second
                  + "\r\nContent-Length: " + QByteArray::number(qint64(300) * 1024 * 1024) + "\r\n\r\n");
    EXPECT_EQ(tooLarge.waitForStatus(), 413) << tooLarge.received().toStdString();
    expectNormalFlow();
}

TEST_F(BackendStorage, EachTenantHasItsQuotaAndAnUploadPastItIsRefused)
{
    BackendConfig config = BackendConfig::standard();
    // One MiB is 1,048,576 bytes. A part of 614,400 fits once, while two make 1,228,800 and are
    // refused with 507. The limit is set on the first tenant only.
    config.tenants[0].cloudQuotaBytes = 1024 * 1024;
    config.tenants.push_back({.id = QStringLiteral("tenant-other"), .name = QStringLiteral("Altro")});
    config.packages.push_back({.id = QStringLiteral("package-other"), .token = QStringLiteral("other-token"),
                               .tenantId = QStringLiteral("tenant-other")});
    startBackend(config);
    const auto device = deviceAuthorization();
    const QByteArray part(600 * 1024, 'a');
    ASSERT_EQ(http->send("POST", uploadPath(root() + QStringLiteral("uno.bin")), device, part).status, 200);
    const HttpResult refused = http->send("POST", uploadPath(root() + QStringLiteral("due.bin")), device, part);
    EXPECT_EQ(refused.status, 507);
    EXPECT_EQ(refused.body["error"]["message"], "Spazio Cloud esaurito: i file del tenant superano la quota.");
    EXPECT_EQ(http->send("GET", objectPath(root() + QStringLiteral("due.bin")), device).status, 404);
    // Replacing a file counts only the difference; deleting one frees its bytes.
    EXPECT_EQ(http->send("POST", uploadPath(root() + QStringLiteral("uno.bin")), device, QByteArray(900 * 1024, 'b'))
                  .status,
              200);
    // The replacement just made had to fit as 900 KiB: with the old 600 still counted it would
    // have come to 1500, above the 1024 allowed. In the same way, the next upload of 600 fits only
    // if this deletion gives back all 900.
    ASSERT_EQ(http->send("DELETE", objectPath(root() + QStringLiteral("uno.bin")), device).status, 204);
    EXPECT_EQ(http->send("POST", uploadPath(root() + QStringLiteral("due.bin")), device, part).status, 200);
    // Another tenant's quota is its own.
    const auto other = deviceAuthorization(QStringLiteral("package-other"), QStringLiteral("other-token"));
    // 2 MiB is twice the first tenant's quota, so the upload would fail if that figure applied to
    // both. The name is written out because root() gives the first tenant's prefix.
    EXPECT_EQ(http->send("POST", uploadPath(QStringLiteral("tenant-cloud/tenant-other/uno.bin")), other,
                         QByteArray(2 * 1024 * 1024, 'c'))
                  .status,
              200);
    expectNormalFlow();
}

TEST_F(BackendStorage, NamesThatAreNotUtf8AreRefusedRatherThanMerged)
{
    const auto device = deviceAuthorization();
    const QString encodedRoot = QString::fromLatin1(QUrl::toPercentEncoding(root()));
    // %FF and %FE do not occur in UTF-8, %C3 starts a two-byte character that never ends, and
    // %ED%A0%80 encodes a surrogate. A lenient decoder would put the replacement character for
    // each, and file%FF and file%FE would then be the same object.
    for (const char* escape : {"%FF", "%FE", "%C3", "%ED%A0%80"}) {
        SCOPED_TRACE(escape);
        // Joined by hand, because objectPath and uploadPath would escape the percent sign itself
        // and send "%25FF", a perfectly good name. The same name then goes through upload, read
        // and listing.
        const QString name = encodedRoot + QStringLiteral("file") + QLatin1String(escape);
        EXPECT_EQ(http->send("POST", objects + QStringLiteral("?uploadType=media&name=") + name, device, "x").status,
                  400);
        EXPECT_EQ(http->send("GET", objects + QLatin1Char('/') + name, device).status, 400);
        EXPECT_EQ(http->send("GET", objects + QStringLiteral("?prefix=") + name, device).status, 400);
    }
    // Escaped UTF-8 is a name like any other.
    EXPECT_EQ(http->send("POST", objects + QStringLiteral("?uploadType=media&name=") + encodedRoot + QStringLiteral("Zo%C3%AB"),
                         device, "x")
                  .status,
              200);
    // objectPath encodes ë as %C3%AB, the same bytes the upload carried, so both requests must
    // arrive at one object.
    EXPECT_EQ(http->send("GET", objectPath(root() + QStringLiteral("Zoë")), device).status, 200);
}

TEST_F(BackendStorage, AnUploadsHeadIsCheckedBeforeItsBodyIsRead)
{
    const auto device = deviceAuthorization();
    const QByteArray authorization = "Authorization: " + device.front().second + "\r\n";
    const QByteArray upload = uploadPath(root() + QStringLiteral("grande.bin")).toLatin1();
    // Builds a head that announces 200 MiB and waits for leave to send it; no body follows. The
    // headers argument must be empty or end in a line break, since the Expect line is joined
    // straight to it.
    auto post = [](const QByteArray& target, const QByteArray& headers) {
        return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "Expect: 100-continue\r\n"
               + "Content-Length: " + QByteArray::number(qint64(200) * 1024 * 1024) + "\r\n\r\n";
    };
    struct Case {
        const char* name;
        QByteArray request;
        int status;
    };
    // Anyone can send these: none is told to go on, so no body is taken.
    const std::vector<Case> cases = {
        {"no token", post(upload, {}), 401},
        {"forged token", post(upload, "Authorization: Firebase a.b.c\r\n"), 401},
        {"other bucket", post("/v0/b/altro/o?uploadType=media&name=x", authorization), 404},
        {"climbing out", post(uploadPath(root() + QStringLiteral("../x")).toLatin1(), authorization), 400},
        {"a body where none is taken", "GET " + objectPath(root() + QStringLiteral("x")).toLatin1()
                                           + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + authorization
                                           + "Expect: 100-continue\r\nContent-Length: 1048576\r\n\r\n",
         413},
        {"a carriage return in the content type",
         post(upload, authorization + "Content-Type: text/plain\rX-Injected: 1\r\n"), 400},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        // A connection for each case, because the backend is expected to close it after refusing.
        RawHttpConnection connection(backend->port());
        connection.send(entry.request);
        EXPECT_EQ(connection.waitForStatus(), entry.status) << connection.received().toStdString();
        // The interim reply would invite the client to send its body, so it must not appear even
        // before the right final status.
        EXPECT_FALSE(connection.received().contains("100 Continue"));
        // Closing matters as well: on a connection left open, a body the client sent anyway would
        // be read as the start of another request.
        EXPECT_TRUE(connection.waitClosed());
    }

    // An authorised upload is told to go on.
    const QByteArray content(70'000, 'z');
    RawHttpConnection authorised(backend->port());
    authorised.send("POST " + upload + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + authorization
                    + "Content-Type: text/plain\r\nExpect: 100-continue\r\nContent-Length: "
                    + QByteArray::number(content.size()) + "\r\n\r\n");
    // The first status to arrive must be the interim 100, and the content is sent only after it.
    ASSERT_EQ(authorised.waitForStatus(), 100);
    authorised.send(content);
    // Searches everything received for the final status, since the status waited for above was the
    // interim one.
    ASSERT_TRUE(waitUntil([&] { return authorised.received().contains("HTTP/1.1 200"); }));
    const HttpResult listed =
        http->send("GET", objects + QStringLiteral("?prefix=") + QUrl::toPercentEncoding(root()), device);
    // One object also means that none of the refused cases stored anything. A mismatch stops the
    // test before the first item is indexed.
    ASSERT_EQ(listed.body["items"].size(), 1u) << listed.raw.toStdString();
    EXPECT_EQ(listed.body["items"][0]["contentType"], "text/plain");
    EXPECT_EQ(listed.body["items"][0]["size"], "70000");

    // A NUL in a value is not taken either: nothing after it reaches the download's head.
    RawHttpConnection withNul(backend->port());
    // The NUL is added as a one-byte array because inside a plain string literal it would end the
    // text there and drop the rest of the request.
    withNul.send("POST " + upload + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + authorization
                 + "Content-Type: text/plain" + QByteArray(1, '\0') + "\rX-Injected: 1\r\nContent-Length: 2\r\n\r\nok");
    const int status = withNul.waitForStatus();
    // Either answer is accepted. After a 400 the object of the earlier upload is still in place,
    // and after a 200 the new one is, so the download below finds something in both cases.
    EXPECT_TRUE(status == 200 || status == 400) << withNul.received().toStdString();
    RawHttpConnection download(backend->port());
    download.send("GET " + objectPath(root() + QStringLiteral("grande.bin"), QStringLiteral("alt=media")).toLatin1()
                  + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + authorization + "\r\n");
    ASSERT_EQ(download.waitForStatus(), 200);
    // Cuts at the blank line so that only the headers are searched, not the content.
    const QByteArray downloadHead = download.received().left(download.received().indexOf("\r\n\r\n"));
    EXPECT_FALSE(downloadHead.contains('\0'));
    EXPECT_FALSE(downloadHead.contains("X-Injected"));
    expectNormalFlow();
}

}  // namespace
}  // namespace zembra::test
