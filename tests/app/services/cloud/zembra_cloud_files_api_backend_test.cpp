// The tenant cloud files client against the local backend's object storage, signed in as a receiver.

#include "app/services/cloud/zembra_cloud_download_saver.h"
#include "app/services/cloud/zembra_cloud_files_api.h"
#include "platform/errors/errors.h"
#include "tests/support/backend_process.h"
#include "tests/support/cloud_device_sign_in.h"
#include "tests/support/generated_file.h"
#include "tests/support/run_task.h"
#include "tests/support/scripted_file_dialogs.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

using zembra::FirebaseAuth;
using zembra::StateError;
using zembra::ZembraCloudFilesApi;
using zembra::ZembraCloudPage;
using zembra::test::BackendConfig;
using zembra::test::BackendProcess;
using zembra::test::runTask;

namespace {

// A folder's name gets a trailing slash, so one list comparison checks names, order and kind
// together: folder z becomes "z/", file A.txt stays "A.txt".
QStringList namesOf(const ZembraCloudPage& page)
{
    QStringList names;
    for (const auto& entry : page.entries) {
        names.append(entry.isFolder ? entry.name + QLatin1Char('/') : entry.name);
    }
    return names;
}

// The content is taken by value so that it lives in the coroutine frame; a reference to a caller's
// temporary could dangle by the time the stream is read. The whole content goes out as one chunk,
// which is empty for a file of no bytes.
zembra::ByteStream bytesOf(QByteArray content)
{
    co_yield content;
}

// Three tenants: two with cloud access (each sees only its own tree), one without.
class CloudFilesBackend : public ::testing::Test {
protected:
    // Tests choose a package by its position, so the order of these additions matters: 0 is the
    // standard package, 1 belongs to tenant-altro and 2 to tenant-chiuso. This relies on the
    // standard configuration bringing exactly one package.
    static void SetUpTestSuite()
    {
        BackendConfig config = BackendConfig::standard();
        config.tenants.push_back({.id = QStringLiteral("tenant-altro"), .name = QStringLiteral("Altro")});
        config.tenants.push_back({.id = QStringLiteral("tenant-chiuso"), .name = QStringLiteral("Chiuso"), .cloudAccess = false});
        // Copied rather than referenced, because the push_back calls below may reallocate the
        // vector and leave a reference to its first element dangling.
        const QString token = config.packages.front().token;
        config.packages.push_back({.id = QStringLiteral("package-altro"), .token = token, .tenantId = QStringLiteral("tenant-altro")});
        config.packages.push_back({.id = QStringLiteral("package-chiuso"), .token = token, .tenantId = QStringLiteral("tenant-chiuso")});
        // One process serves the whole suite, so stored objects outlast the test that made them.
        // Ownership passes to the raw static pointer, and TearDownTestSuite deletes it.
        backend = BackendProcess::start(config).release();
    }
    static void TearDownTestSuite() { delete backend; }

    // The fixture is built anew for each test, so auth starts signed out and has to sign in every
    // time.
    void SetUp() override { signIn(auth, 0); }

    // The package number indexes the configuration's list without a bounds check, so it must be
    // one that SetUpTestSuite prepared.
    void signIn(FirebaseAuth& who, int package)
    {
        runTask(zembra::test::signInCloudDevice(*backend, who, backend->config().packages[size_t(package)]));
    }

    // A client of `tenantId` using the ID token of `who`; each test works in a folder of its own.
    std::unique_ptr<ZembraCloudFilesApi> makeApi(FirebaseAuth& who, QString tenantId = {})
    {
        // The tenant and the signed-in user are chosen independently, which lets the refusal test
        // pair one tenant's tree with another's token. The token provider holds `who` by
        // reference, so that object must outlive the client.
        return std::make_unique<ZembraCloudFilesApi>(zembra::ZembraCloudFilesApiOptions{
            .tenantId = tenantId.isEmpty() ? backend->tenantId() : tenantId,
            .idTokenProvider = [&who]() { return who.idToken(); },
            .storageBaseUrl = backend->baseUrl(),
        });
    }

    // Test names are unique within a suite, so the running test's name keeps its files apart from
    // those that other tests leave in the shared backend.
    static QString testFolder()
    {
        return QString::fromUtf8(::testing::UnitTest::GetInstance()->current_test_info()->name());
    }

    // The declared length is taken from the content and so matches the stream; the tests of wrong
    // lengths call uploadBytes directly instead.
    void upload(ZembraCloudFilesApi& api, const QString& folder, const QString& name, const QByteArray& content)
    {
        runTask(api.uploadBytes(bytesOf(content), name, folder, content.size()));
    }

    static BackendProcess* backend;
    // This initializer dereferences the backend pointer, so no fixture may be built before
    // SetUpTestSuite has run, an order that GoogleTest guarantees.
    FirebaseAuth auth{{.authBaseUrl = backend->baseUrl(), .apiKey = QStringLiteral("k")}};
};

BackendProcess* CloudFilesBackend::backend = nullptr;

}  // namespace

// Files are uploaded out of order and before the folders exist, so the expected list can only come
// from sorting with folders first.
TEST_F(CloudFilesBackend, ListsFoldersFirstByNameAndPagesThroughLargeFolders)
{
    auto api = makeApi(auth);
    const QString folder = testFolder();
    upload(*api, folder, QStringLiteral("b.txt"), "bb");
    upload(*api, folder, QStringLiteral("A.txt"), "a");
    upload(*api, folder, QStringLiteral("vuoto.txt"), "");
    // The blanks around the name must be trimmed before it is stored: the path expected further
    // down ends in "/z".
    runTask(api->createFolder(QStringLiteral(" z "), folder));
    // C is never created explicitly. It shows up as a folder only because an object's path runs
    // through it, unlike z, which has a marker.
    upload(*api, folder + QStringLiteral("/C"), QStringLiteral("dentro.txt"), "c");

    const ZembraCloudPage page = runTask(api->listChildren(folder));
    EXPECT_EQ(namesOf(page), (QStringList{QStringLiteral("C/"), QStringLiteral("z/"), QStringLiteral("A.txt"),
                                          QStringLiteral("b.txt"), QStringLiteral("vuoto.txt")}));
    EXPECT_FALSE(page.nextPageToken);
    // The indexes follow the sorted order: 0 is C, 1 is z, 2 is A.txt, 3 is b.txt and 4 is
    // vuoto.txt.
    EXPECT_EQ(page.entries[1].path, folder + QStringLiteral("/z"));
    EXPECT_EQ(page.entries[3].sizeBytes, 2);
    EXPECT_EQ(page.entries[4].sizeBytes, 0);
    // An assertion, because the next line dereferences the optional time.
    ASSERT_TRUE(page.entries[3].updated);
    // The absolute difference tolerates up to two minutes in either direction between the stored
    // time and this process's clock.
    EXPECT_LT(std::abs(page.entries[3].updated->secsTo(QDateTime::currentDateTimeUtc())), 120);

    // The folder kept only by its marker lists empty.
    EXPECT_TRUE(runTask(api->listChildren(folder + QStringLiteral("/z"))).entries.empty());

    const QString large = folder + QStringLiteral("/molti");
    // A page holds 100 entries, so 103 files leave three for a second page. Padding to three
    // digits makes name order equal to numeric order; unpadded, f10.txt would sort before f2.txt
    // and the last three could not be predicted so simply.
    for (int i = 0; i < 103; ++i) {
        upload(*api, large, QStringLiteral("f%1.txt").arg(i, 3, 10, QLatin1Char('0')), "x");
    }
    const ZembraCloudPage first = runTask(api->listChildren(large));
    ASSERT_EQ(first.entries.size(), 100u);
    ASSERT_TRUE(first.nextPageToken);
    // Passing the first page's token back must continue after f099.txt, without repeating or
    // skipping a file.
    const ZembraCloudPage second = runTask(api->listChildren(large, first.nextPageToken));
    EXPECT_EQ(namesOf(second), (QStringList{QStringLiteral("f100.txt"), QStringLiteral("f101.txt"), QStringLiteral("f102.txt")}));
    EXPECT_FALSE(second.nextPageToken);
}

TEST_F(CloudFilesBackend, NamesWithReservedAndNonAsciiCharactersRoundTrip)
{
    auto api = makeApi(auth);
    // Characters such as +, &, # and % have a meaning of their own in URLs, so a missing or
    // doubled escape would change the name or cut it short.
    const QString folder = testFolder() + QStringLiteral("/Cartella è + & # % spazio");
    const QString name = QStringLiteral("a+b & c #1 50% è 日本.txt");
    upload(*api, folder, name, "contenuto");

    // The same folder written with backslashes, doubled slashes and blanks.
    QString messy = QStringLiteral("  \\") + folder;
    messy.replace(QLatin1Char('/'), QStringLiteral("//"));
    const ZembraCloudPage page = runTask(api->listChildren(messy + QStringLiteral("\\ ")));
    ASSERT_EQ(namesOf(page), QStringList{name});
    // The entry's path comes back in the normalized spelling, not in the messy one that was asked
    // for, and can be handed straight to the download and delete calls below.
    EXPECT_EQ(page.entries[0].path, folder + QLatin1Char('/') + name);

    QTemporaryDir target;
    zembra::test::ScriptedFileDialogs dialogs;
    // Queues the folder that the scripted dialog gives as the user's choice, so the saver writes
    // into the temporary directory.
    dialogs.folders.push_back(target.path());
    auto stream = runTask(api->downloadStream(page.entries[0].path));
    runTask(zembra::saveZembraCloudDownload(name, std::move(stream), dialogs));
    QFile saved(target.filePath(name));
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), QByteArray("contenuto"));

    runTask(api->deleteFile(page.entries[0].path));
    // Its only file gone, the folder is gone from its parent too.
    EXPECT_TRUE(runTask(api->listChildren(folder)).entries.empty());
    EXPECT_TRUE(runTask(api->listChildren(testFolder())).entries.empty());
}

TEST_F(CloudFilesBackend, StreamsLargeFilesUpAndDownWithTheirLength)
{
    auto api = makeApi(auth);
    // 5 MiB plus 17 bytes is 5242897, an odd number, so no even block size divides it and a lost
    // final part would show.
    const qint64 size = 5 * 1024 * 1024 + 17;
    runTask(api->uploadBytes(zembra::test::generatedFile(size, 100'000), QStringLiteral("grande.bin"), testFolder(), size),
            std::chrono::seconds(60));

    QTemporaryDir target;
    zembra::test::ScriptedFileDialogs dialogs;
    dialogs.folders.push_back(target.path());
    auto stream = runTask(api->downloadStream(testFolder() + QStringLiteral("/grande.bin")));
    runTask(zembra::saveZembraCloudDownload(QStringLiteral("grande.bin"), std::move(stream), dialogs),
            std::chrono::seconds(60));
    // Comparing digests covers both content and length, and a mismatch does not print megabytes of
    // data.
    EXPECT_EQ(zembra::test::fileDigest(target.filePath(QStringLiteral("grande.bin"))), zembra::test::patternDigest(size));

    // A stream that does not match its declared length stores nothing.
    EXPECT_THROW(runTask(api->uploadBytes(zembra::test::generatedFile(1000, 100), QStringLiteral("corto.bin"),
                                          testFolder(), 2000)),
                 StateError);
    EXPECT_THROW(runTask(api->uploadBytes(zembra::test::generatedFile(3000, 100), QStringLiteral("lungo.bin"),
                                          testFolder(), 2000)),
                 StateError);
    // Neither the stream that was 1000 bytes short nor the one that was 1000 bytes too long may
    // leave an object behind, not even a partial one.
    EXPECT_EQ(namesOf(runTask(api->listChildren(testFolder()))), QStringList{QStringLiteral("grande.bin")});
}

TEST_F(CloudFilesBackend, RefusesOtherTenantsMissingAccessAndMissingObjects)
{
    auto api = makeApi(auth);
    upload(*api, testFolder(), QStringLiteral("mio.txt"), "mio");

    // Turns the refusal into its text. When nothing is thrown the placeholder matches none of the
    // expected texts, and an exception of another type escapes and fails the test.
    const auto failure = [](const std::function<void()>& action) {
        try {
            action();
        } catch (const StateError& error) {
            return error.message();
        }
        return QStringLiteral("(no failure)");
    };
    // A client for another tenant's tree with this receiver's token.
    auto foreign = makeApi(auth, QStringLiteral("tenant-altro"));
    // Only the beginning is compared, because the detail that follows is the backend's own
    // wording.
    EXPECT_TRUE(failure([&] { runTask(foreign->listChildren(QString())); })
                    .startsWith(QStringLiteral("Accesso Cloud negato (403). Dettaglio: ")));

    // Another tenant's receiver cannot reach this tenant's file.
    FirebaseAuth other({.authBaseUrl = backend->baseUrl(), .apiKey = QStringLiteral("k")});
    signIn(other, 1);
    auto intruder = makeApi(other, backend->tenantId());
    // The refusal must come from downloadStream itself, before any stream is handed out, so the
    // result is discarded.
    EXPECT_TRUE(failure([&] { (void)runTask(intruder->downloadStream(testFolder() + QStringLiteral("/mio.txt"))); })
                    .startsWith(QStringLiteral("Accesso Cloud negato (403).")));
    EXPECT_TRUE(failure([&] { runTask(intruder->deleteFile(testFolder() + QStringLiteral("/mio.txt"))); })
                    .startsWith(QStringLiteral("Accesso Cloud negato (403).")));
    // Its own tree is its own, and empty.
    EXPECT_TRUE(runTask(makeApi(other, QStringLiteral("tenant-altro"))->listChildren(QString())).entries.empty());

    // A tenant without cloud access.
    FirebaseAuth closed({.authBaseUrl = backend->baseUrl(), .apiKey = QStringLiteral("k")});
    // Signing in still works for this tenant; it is the listing of its own tree that gets refused.
    signIn(closed, 2);
    EXPECT_TRUE(failure([&] { runTask(makeApi(closed, QStringLiteral("tenant-chiuso"))->listChildren(QString())); })
                    .startsWith(QStringLiteral("Accesso Cloud negato (403).")));

    // Deleting something that is not there is reported as an error and not passed over as already
    // done.
    EXPECT_TRUE(failure([&] { runTask(api->deleteFile(testFolder() + QStringLiteral("/manca.txt"))); })
                    .startsWith(QStringLiteral("File o cartella non trovati (404).")));
    EXPECT_TRUE(failure([&] { (void)runTask(api->downloadStream(testFolder() + QStringLiteral("/manca.txt"))); })
                    .startsWith(QStringLiteral("File o cartella non trovati (404).")));

    // A token the backend never issued.
    auto forged = std::make_unique<ZembraCloudFilesApi>(zembra::ZembraCloudFilesApiOptions{
        .tenantId = backend->tenantId(),
        .idTokenProvider = []() -> QCoro::Task<std::optional<QString>> { co_return QStringLiteral("a.b.c"); },
        .storageBaseUrl = backend->baseUrl(),
    });
    // The whole text is compared here, because an expired session is worded without a status or a
    // detail.
    EXPECT_EQ(failure([&] { runTask(forged->listChildren(QString())); }),
              QStringLiteral("La sessione Zembra è scaduta. Accedi di nuovo."));
}
