// The tenant cloud files screen with the real client against the local backend's storage.

#include "app/screens/receiver/cloud_screen.h"
#include "platform/async/async.h"
#include "tests/support/backend_process.h"
#include "tests/support/cloud_device_sign_in.h"
#include "tests/support/run_task.h"
#include "tests/support/scripted_file_dialogs.h"

#include <QDialog>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

using zembra::CloudScreen;
using zembra::FirebaseAuth;
using zembra::ZembraCloudFilesApi;
using zembra::test::BackendConfig;
using zembra::test::BackendProcess;
using zembra::test::runTask;
using zembra::test::waitUntil;

namespace {

zembra::ByteStream bytesOf(QByteArray content)
{
    co_yield content;
}

QStringList visibleTexts(QWidget* root)
{
    QStringList texts;
    for (QLabel* label : root->findChildren<QLabel*>()) {
        if (label->isVisibleTo(root) && !label->text().isEmpty()) {
            texts.append(label->text());
        }
    }
    return texts;
}

QToolButton* toolButton(QWidget* root, const QString& tooltip, int index = 0)
{
    int seen = 0;
    for (QToolButton* button : root->findChildren<QToolButton*>()) {
        if (button->toolTip() == tooltip && button->isVisibleTo(root) && seen++ == index) {
            return button;
        }
    }
    return nullptr;
}

QPushButton* pushButton(QWidget* root, const QString& text)
{
    for (QPushButton* button : root->findChildren<QPushButton*>()) {
        if (button->text() == text && button->isVisibleTo(root)) {
            return button;
        }
    }
    return nullptr;
}

QWidget* row(QWidget* root, const QString& name)
{
    for (QWidget* widget : root->findChildren<QWidget*>()) {
        if (widget->accessibleName() == name && !qobject_cast<QToolButton*>(widget) && widget->isVisibleTo(root)) {
            return widget;
        }
    }
    return nullptr;
}

QDialog* openDialog(QWidget* root)
{
    for (QDialog* dialog : root->findChildren<QDialog*>()) {
        if (dialog->isVisible()) {
            return dialog;
        }
    }
    return nullptr;
}

QStringList namesOf(const CloudScreen& screen)
{
    QStringList names;
    for (const auto& entry : screen.entries()) {
        names.append(entry.isFolder ? entry.name + QLatin1Char('/') : entry.name);
    }
    return names;
}

class CloudScreenBackend : public ::testing::Test {
protected:
    void SetUp() override
    {
        BackendConfig config = BackendConfig::standard();
        config.tenants.push_back({.id = QStringLiteral("tenant-altro"), .name = QStringLiteral("Altro")});
        config.packages.push_back(
            {.id = QStringLiteral("package-altro"), .token = config.packages[0].token, .tenantId = QStringLiteral("tenant-altro")});
        backend = BackendProcess::start(config);
        auth = std::make_unique<FirebaseAuth>(FirebaseAuth::Options{.authBaseUrl = backend->baseUrl(), .apiKey = QStringLiteral("k")});
        otherAuth = std::make_unique<FirebaseAuth>(FirebaseAuth::Options{.authBaseUrl = backend->baseUrl(), .apiKey = QStringLiteral("k")});
        runTask(zembra::test::signInCloudDevice(*backend, *auth, backend->config().packages[0]));
        runTask(zembra::test::signInCloudDevice(*backend, *otherAuth, backend->config().packages[1]));
        current = auth.get();
        seeder = std::make_unique<ZembraCloudFilesApi>(zembra::ZembraCloudFilesApiOptions{
            .tenantId = backend->tenantId(),
            .idTokenProvider = [this]() { return auth->idToken(); },
            .storageBaseUrl = backend->baseUrl(),
        });
    }

    void put(const QString& folder, const QString& name, const QByteArray& content = "x")
    {
        runTask(seeder->uploadBytes(bytesOf(content), name, folder, content.size()));
    }

    std::unique_ptr<CloudScreen> makeScreen(bool embedded = true, QSize size = {900, 600})
    {
        auto screen = std::make_unique<CloudScreen>(CloudScreen::Options{
            .tenantId = backend->tenantId(),
            .label = backend->tenantName(),
            .idTokenProvider = [this]() -> QCoro::Task<std::optional<QString>> {
                if (delayNextToken) {
                    delayNextToken = false;
                    co_await zembra::delay(std::chrono::milliseconds(800));
                }
                if (!current) {
                    co_return std::nullopt;
                }
                co_return co_await current->idToken();
            },
            .embedded = embedded,
            .fileDialogs = &dialogs,
            .storageBaseUrl = backend->baseUrl(),
        });
        screen->resize(size);
        screen->show();
        settle(*screen);
        return screen;
    }

    static void settle(CloudScreen& screen)
    {
        // A dialog's answer or a tap resumes its action from the event loop first.
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::processEvents();
        }
        EXPECT_TRUE(waitUntil([&] { return !screen.isLoading() && !screen.isBusy(); }, std::chrono::seconds(20)));
        // New rows are shown by their layout from the event loop.
        QCoreApplication::processEvents();
    }

    std::unique_ptr<BackendProcess> backend;
    std::unique_ptr<FirebaseAuth> auth;
    std::unique_ptr<FirebaseAuth> otherAuth;
    FirebaseAuth* current = nullptr;
    bool delayNextToken = false;
    std::unique_ptr<ZembraCloudFilesApi> seeder;
    zembra::test::ScriptedFileDialogs dialogs;
};

}  // namespace

TEST(CloudScreenTexts, SizesAndDates)
{
    const std::vector<std::pair<qint64, QString>> sizes{
        {0, QStringLiteral("0 B")},
        {1023, QStringLiteral("1023 B")},
        {1536, QStringLiteral("1.5 KB")},
        {1'048'575, QStringLiteral("1024.0 KB")},
        {1'048'576, QStringLiteral("1.0 MB")},
        {1'073'741'823, QStringLiteral("1024.0 MB")},
        {1'073'741'824, QStringLiteral("1.00 GB")},
        {5'905'580'032, QStringLiteral("5.50 GB")},
    };
    for (const auto& [bytes, text] : sizes) {
        EXPECT_EQ(CloudScreen::formatSize(bytes), text) << bytes;
    }
    EXPECT_EQ(CloudScreen::formatUpdated(std::nullopt), QStringLiteral("—"));
    const QDateTime local(QDate(2025, 3, 5), QTime(9, 7, 31), Qt::LocalTime);
    EXPECT_EQ(CloudScreen::formatUpdated(local.toUTC()), QStringLiteral("05/03/2025 · 09:07"));
    EXPECT_EQ(CloudScreen::formatUpdated(QDateTime(QDate(987, 12, 31), QTime(23, 59), Qt::LocalTime)),
              QStringLiteral("31/12/987 · 23:59"));
}

TEST_F(CloudScreenBackend, PagesAppendWithoutResortingAndFoldersOpenOnTheirFirstPage)
{
    runTask(seeder->createFolder(QStringLiteral("z"), QString()));
    put(QString(), QStringLiteral("b.txt"));
    put(QString(), QStringLiteral("A.txt"));
    for (int i = 0; i < 103; ++i) {
        put(QStringLiteral("molti"), QStringLiteral("f%1.txt").arg(i, 3, 10, QLatin1Char('0')));
    }
    put(QStringLiteral("molti/g & sotto"), QStringLiteral("dentro.txt"));

    auto screen = makeScreen(false);
    EXPECT_EQ(namesOf(*screen), (QStringList{QStringLiteral("molti/"), QStringLiteral("z/"), QStringLiteral("A.txt"),
                                             QStringLiteral("b.txt")}));
    EXPECT_TRUE(visibleTexts(screen.get()).contains(QStringLiteral("4 elementi")));
    EXPECT_FALSE(pushButton(screen.get(), QStringLiteral("Files di Zembra Test"))->isEnabled());

    QTest::mouseClick(row(screen.get(), QStringLiteral("molti")), Qt::LeftButton);
    settle(*screen);
    ASSERT_EQ(screen->entries().size(), 100u);
    EXPECT_TRUE(visibleTexts(screen.get()).contains(QStringLiteral("100+ elementi")));
    EXPECT_TRUE(pushButton(screen.get(), QStringLiteral("Files di Zembra Test"))->isEnabled());
    EXPECT_FALSE(pushButton(screen.get(), QStringLiteral("molti"))->isEnabled());

    QPushButton* more = pushButton(screen.get(), QStringLiteral("Carica altri elementi"));
    ASSERT_TRUE(more);
    more->click();
    settle(*screen);
    // The second page comes after the first, folder first within itself only.
    const QStringList names = namesOf(*screen);
    ASSERT_EQ(names.size(), 104);
    EXPECT_EQ(names.mid(99), (QStringList{QStringLiteral("f099.txt"), QStringLiteral("g & sotto/"), QStringLiteral("f100.txt"),
                                          QStringLiteral("f101.txt"), QStringLiteral("f102.txt")}));
    EXPECT_TRUE(visibleTexts(screen.get()).contains(QStringLiteral("104 elementi")));
    EXPECT_FALSE(pushButton(screen.get(), QStringLiteral("Carica altri elementi")));

    QTest::mouseClick(row(screen.get(), QStringLiteral("g & sotto")), Qt::LeftButton);
    settle(*screen);
    EXPECT_EQ(screen->pathSegments(), (QStringList{QStringLiteral("molti"), QStringLiteral("g & sotto")}));
    // An outside name on a button is shown as it is, not as a shortcut mark.
    EXPECT_TRUE(pushButton(screen.get(), QStringLiteral("g && sotto")));
    EXPECT_EQ(namesOf(*screen), QStringList{QStringLiteral("dentro.txt")});
    EXPECT_TRUE(visibleTexts(screen.get()).contains(QStringLiteral("1 elementi")));

    pushButton(screen.get(), QStringLiteral("molti"))->click();
    settle(*screen);
    EXPECT_EQ(screen->entries().size(), 100u);
    pushButton(screen.get(), QStringLiteral("Files di Zembra Test"))->click();
    settle(*screen);
    EXPECT_EQ(screen->entries().size(), 4u);
}

TEST_F(CloudScreenBackend, LayoutThresholdsOfWidthAndHeight)
{
    put(QString(), QStringLiteral("relazione.pdf"), QByteArray(1536, 'r'));
    runTask(seeder->createFolder(QStringLiteral("Documenti"), QString()));
    auto screen = makeScreen(true, {699, 500});
    const auto header = [&] { return visibleTexts(screen.get()).contains(QStringLiteral("Modificato")); };
    const auto compactLines = [&] {
        return visibleTexts(screen.get()).filter(QStringLiteral("1.5 KB · ")).size()
               + visibleTexts(screen.get()).count(QStringLiteral("Cartella"));
    };
    EXPECT_TRUE(screen->isCompact());
    EXPECT_FALSE(header());
    EXPECT_EQ(compactLines(), 2);

    screen->resize(700, 500);
    QCoreApplication::processEvents();
    EXPECT_FALSE(screen->isCompact());
    EXPECT_TRUE(header());
    EXPECT_EQ(compactLines(), 0);
    EXPECT_TRUE(visibleTexts(screen.get()).contains(QStringLiteral("1.5 KB")));
    EXPECT_TRUE(visibleTexts(screen.get()).contains(QStringLiteral("—")));

    screen->resize(900, 279);
    QCoreApplication::processEvents();
    EXPECT_FALSE(header());
    screen->resize(900, 280);
    QCoreApplication::processEvents();
    EXPECT_TRUE(header());
}

TEST_F(CloudScreenBackend, RefusalsShowInTheErrorBoxUntilARetrySucceeds)
{
    put(QString(), QStringLiteral("mio.txt"));
    current = otherAuth.get();
    auto screen = makeScreen();
    ASSERT_TRUE(screen->error());
    EXPECT_TRUE(screen->error()->startsWith(QStringLiteral("Accesso Cloud negato (403). Dettaglio: {")));
    EXPECT_TRUE(visibleTexts(screen.get()).contains(*screen->error()));
    EXPECT_FALSE(row(screen.get(), QStringLiteral("mio.txt")));
    EXPECT_FALSE(visibleTexts(screen.get()).contains(QStringLiteral("Questa cartella è vuota")));

    current = auth.get();
    pushButton(screen.get(), QStringLiteral("Riprova"))->click();
    settle(*screen);
    EXPECT_FALSE(screen->error());
    EXPECT_FALSE(pushButton(screen.get(), QStringLiteral("Riprova")));
    EXPECT_TRUE(row(screen.get(), QStringLiteral("mio.txt")));

    current = nullptr;
    toolButton(screen.get(), QStringLiteral("Aggiorna"))->click();
    settle(*screen);
    EXPECT_EQ(screen->error(), QStringLiteral("La sessione Zembra è scaduta. Accedi di nuovo."));
    // The entries stay, hidden while the error shows.
    EXPECT_EQ(screen->entries().size(), 1u);
    EXPECT_FALSE(row(screen.get(), QStringLiteral("mio.txt")));
}

TEST_F(CloudScreenBackend, NewFolderDialogCreatesTrimmedNamesAndIgnoresBlankOnes)
{
    auto screen = makeScreen();
    const auto createWith = [&](const QString& text, bool pressEnter) {
        toolButton(screen.get(), QStringLiteral("Nuova cartella"))->click();
        QDialog* dialog = nullptr;
        ASSERT_TRUE(waitUntil([&] { return (dialog = openDialog(screen.get())) != nullptr; }));
        EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Nuova cartella"));
        EXPECT_TRUE(visibleTexts(dialog).contains(QStringLiteral("Nome")));
        auto* field = dialog->findChild<QLineEdit*>();
        ASSERT_TRUE(field);
        EXPECT_TRUE(waitUntil([&] { return field->hasFocus() || !QApplication::focusWindow(); }));
        field->setText(text);
        if (pressEnter) {
            QTest::keyClick(field, Qt::Key_Return);
        } else {
            pushButton(dialog, QStringLiteral("Crea"))->click();
        }
        settle(*screen);
    };
    createWith(QStringLiteral("  Progetti è  "), true);
    EXPECT_EQ(namesOf(*screen), QStringList{QStringLiteral("Progetti è/")});
    createWith(QStringLiteral("   "), false);
    EXPECT_FALSE(screen->error());
    EXPECT_EQ(namesOf(*screen), QStringList{QStringLiteral("Progetti è/")});
    createWith(QStringLiteral("a/b"), false);
    EXPECT_EQ(screen->error(), QStringLiteral("Invalid argument (name): Nome file o cartella non valido."));

    toolButton(screen.get(), QStringLiteral("Nuova cartella"))->click();
    QDialog* dialog = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (dialog = openDialog(screen.get())) != nullptr; }));
    dialog->findChild<QLineEdit*>()->setText(QStringLiteral("Annullata"));
    pushButton(dialog, QStringLiteral("Annulla"))->click();
    settle(*screen);
    EXPECT_EQ(namesOf(*screen), QStringList{QStringLiteral("Progetti è/")});
}

TEST_F(CloudScreenBackend, DeletingTheLastFileOfAFolderWithoutMarkerEmptiesIt)
{
    put(QStringLiteral("solo"), QStringLiteral("x.txt"));
    auto screen = makeScreen();
    QTest::mouseClick(row(screen.get(), QStringLiteral("solo")), Qt::LeftButton);
    settle(*screen);
    ASSERT_EQ(namesOf(*screen), QStringList{QStringLiteral("x.txt")});
    ASSERT_EQ(screen->pathSegments(), QStringList{QStringLiteral("solo")});

    const auto answerDelete = [&](const QString& button) {
        toolButton(screen.get(), QStringLiteral("Elimina"))->click();
        QDialog* dialog = nullptr;
        ASSERT_TRUE(waitUntil([&] { return (dialog = openDialog(screen.get())) != nullptr; }));
        EXPECT_TRUE(visibleTexts(dialog).contains(QStringLiteral("Eliminare il file?")));
        EXPECT_TRUE(visibleTexts(dialog).contains(QStringLiteral("x.txt")));
        pushButton(dialog, button)->click();
        settle(*screen);
    };
    answerDelete(QStringLiteral("Annulla"));
    EXPECT_EQ(namesOf(*screen), QStringList{QStringLiteral("x.txt")});
    answerDelete(QStringLiteral("Elimina"));
    EXPECT_TRUE(screen->entries().empty());
    EXPECT_TRUE(visibleTexts(screen.get()).contains(QStringLiteral("Questa cartella è vuota")));
    pushButton(screen.get(), QStringLiteral("Files di Zembra Test"))->click();
    settle(*screen);
    EXPECT_TRUE(screen->entries().empty());
}

TEST_F(CloudScreenBackend, DownloadsByTapAndUploadsIntoTheShownFolder)
{
    put(QStringLiteral("doc"), QStringLiteral("leggimi.txt"), "ciao");
    QTemporaryDir target;
    auto screen = makeScreen();
    QTest::mouseClick(row(screen.get(), QStringLiteral("doc")), Qt::LeftButton);
    settle(*screen);

    dialogs.folders.push_back(target.path());
    QTest::mouseClick(row(screen.get(), QStringLiteral("leggimi.txt")), Qt::LeftButton);
    settle(*screen);
    QFile saved(target.filePath(QStringLiteral("leggimi.txt")));
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), QByteArray("ciao"));
    // A cancelled destination is no error.
    toolButton(screen.get(), QStringLiteral("Scarica"))->click();
    settle(*screen);
    EXPECT_FALSE(screen->error());
    EXPECT_EQ(QDir(target.path()).entryList(QDir::Files).size(), 1);

    QFile local(target.filePath(QStringLiteral("nuovo file.bin")));
    ASSERT_TRUE(local.open(QIODevice::WriteOnly));
    local.write(QByteArray(3000, 'n'));
    local.close();
    dialogs.files.push_back(zembra::PickedFile{.name = QStringLiteral("nuovo file.bin"), .path = local.fileName()});
    toolButton(screen.get(), QStringLiteral("Carica file"))->click();
    EXPECT_TRUE(waitUntil([&] { return screen->entries().size() == 2; }));
    settle(*screen);
    EXPECT_EQ(namesOf(*screen), (QStringList{QStringLiteral("leggimi.txt"), QStringLiteral("nuovo file.bin")}));
    EXPECT_EQ(screen->entries()[1].sizeBytes, 3000);

    dialogs.files.push_back(zembra::PickedFile{.name = QStringLiteral("sparito.bin"), .path = target.filePath(QStringLiteral("manca"))});
    toolButton(screen.get(), QStringLiteral("Carica file"))->click();
    EXPECT_TRUE(waitUntil([&] { return visibleTexts(screen.get()).contains(QStringLiteral("Impossibile leggere la dimensione del file.")); }));
    EXPECT_FALSE(screen->error());
    EXPECT_EQ(dialogs.titles, (QStringList{QStringLiteral("Scegli la cartella di destinazione"),
                                           QStringLiteral("Scegli la cartella di destinazione"),
                                           QStringLiteral("Seleziona un file"), QStringLiteral("Seleziona un file")}));
}

// A listing that arrives after the user moved on is dropped, and the new folder is listed.
TEST_F(CloudScreenBackend, ListingOfAnEarlierFolderNeverShowsUnderNewBreadcrumbs)
{
    put(QStringLiteral("lento"), QStringLiteral("vecchio.txt"));
    put(QString(), QStringLiteral("radice.txt"));
    auto screen = makeScreen();
    delayNextToken = true;
    QTest::mouseClick(row(screen.get(), QStringLiteral("lento")), Qt::LeftButton);
    ASSERT_TRUE(screen->isLoading());
    QCoreApplication::processEvents();
    ASSERT_EQ(screen->pathSegments(), QStringList{QStringLiteral("lento")});
    pushButton(screen.get(), QStringLiteral("Files di Zembra Test"))->click();
    settle(*screen);
    zembra::test::spin(std::chrono::milliseconds(1200));
    EXPECT_TRUE(screen->pathSegments().isEmpty());
    EXPECT_EQ(namesOf(*screen), (QStringList{QStringLiteral("lento/"), QStringLiteral("radice.txt")}));
}

// Another tenant gets a client of its own: its token never lists the previous tenant's prefix.
TEST_F(CloudScreenBackend, TenantChangeListsTheNewTenantsRootWithANewClient)
{
    put(QStringLiteral("cartella"), QStringLiteral("mio.txt"));
    auto other = std::make_unique<ZembraCloudFilesApi>(zembra::ZembraCloudFilesApiOptions{
        .tenantId = QStringLiteral("tenant-altro"),
        .idTokenProvider = [this]() { return otherAuth->idToken(); },
        .storageBaseUrl = backend->baseUrl(),
    });
    runTask(other->uploadBytes(bytesOf("a"), QStringLiteral("altro.txt"), QString(), 1));

    auto screen = makeScreen();
    QTest::mouseClick(row(screen.get(), QStringLiteral("cartella")), Qt::LeftButton);
    settle(*screen);
    current = otherAuth.get();
    screen->setTenant(QStringLiteral("tenant-altro"), QStringLiteral("Altro"));
    settle(*screen);
    EXPECT_FALSE(screen->error());
    EXPECT_TRUE(screen->pathSegments().isEmpty());
    EXPECT_EQ(namesOf(*screen), QStringList{QStringLiteral("altro.txt")});
    EXPECT_TRUE(visibleTexts(screen.get()).contains(QStringLiteral("Files di Altro")));
}

// Renders the main states; with ZEMBRA_SCREENSHOT_DIR set the pictures are kept there to be looked at.
TEST_F(CloudScreenBackend, RendersEachState)
{
    const QString folder = qEnvironmentVariable("ZEMBRA_SCREENSHOT_DIR");
    const auto shoot = [&](QWidget* widget, const QString& name) {
        // Rows just added are shown and laid out by the event loop.
        zembra::test::spin(std::chrono::milliseconds(50));
        const QImage image = widget->grab().toImage();
        EXPECT_FALSE(image.isNull());
        if (!folder.isEmpty()) {
            image.save(QDir(folder).filePath(name + QStringLiteral(".png")));
        }
        return image;
    };
    put(QString(), QStringLiteral("Relazione trimestrale.pdf"), QByteArray(1536, 'r'));
    put(QString(), QStringLiteral("budget.xlsx"), QByteArray(2'500'000, 'b'));
    runTask(seeder->createFolder(QStringLiteral("Contratti"), QString()));
    runTask(seeder->createFolder(QStringLiteral("Vuota"), QString()));

    for (int i = 0; i < 101; ++i) {
        put(QStringLiteral("Contratti"), QStringLiteral("contratto-%1.pdf").arg(i, 3, 10, QLatin1Char('0')));
    }
    auto page = makeScreen(false, {980, 560});
    shoot(page.get(), QStringLiteral("cloud-page-wide"));
    toolButton(page.get(), QStringLiteral("Elimina"))->click();
    QDialog* dialog = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (dialog = openDialog(page.get())) != nullptr; }));
    shoot(dialog, QStringLiteral("cloud-dialog-delete"));
    dialog->reject();
    toolButton(page.get(), QStringLiteral("Nuova cartella"))->click();
    ASSERT_TRUE(waitUntil([&] { return (dialog = openDialog(page.get())) != nullptr; }));
    shoot(dialog, QStringLiteral("cloud-dialog-new-folder"));
    dialog->reject();
    settle(*page);
    QTest::mouseClick(row(page.get(), QStringLiteral("Contratti")), Qt::LeftButton);
    settle(*page);
    zembra::test::spin(std::chrono::milliseconds(50));
    for (QScrollArea* area : page->findChildren<QScrollArea*>()) {
        area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
    }
    shoot(page.get(), QStringLiteral("cloud-page-more"));
    auto embedded = makeScreen(true, {640, 420});
    shoot(embedded.get(), QStringLiteral("cloud-embedded-compact"));
    QTest::mouseClick(row(embedded.get(), QStringLiteral("Vuota")), Qt::LeftButton);
    settle(*embedded);
    shoot(embedded.get(), QStringLiteral("cloud-embedded-empty"));

    current = otherAuth.get();
    auto refused = makeScreen(true, {900, 420});
    const QImage error = shoot(refused.get(), QStringLiteral("cloud-embedded-error"));
    // The error box is tinted with the error container colour.
    QWidget* box = refused->findChild<QWidget*>(QStringLiteral("cloudError"));
    ASSERT_TRUE(box);
    const QPoint inside = box->mapTo(refused.get(), QPoint(box->width() - 4, box->height() / 2));
    EXPECT_EQ(error.pixelColor(inside * error.devicePixelRatio()), QColor(0xF9, 0xDE, 0xDC));
}
