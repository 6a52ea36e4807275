// The receiver as a person's machine gets it: installed into a prefix of its own (cmake --install)
// or from the Debian package, and started from there against the local backend.
#include "app/config/build_settings.h"
#include "app/services/cloud/zembra_master_api.h"
#include "platform/firebase_auth/firebase_auth.h"
#include "tests/e2e/e2e_programs.h"
#include "tests/support/fake_notification_daemon.h"
#include "tests/support/run_task.h"
#include "tests/support/webrtc_xvfb_display.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <set>
#include <unistd.h>

// After gtest: Xlib's macros would break its headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace zembra::test {
namespace {

using namespace std::chrono_literals;

// These tests install the finished build into temporary folders and check the result from the
// outside: which files are there, how the programs find their libraries, what the desktop entries
// say, how a moved copy runs and what the Debian packages hold. The table from installedFiles() is
// the shared expectation, compared with the installed prefix and, split by package, with the
// unpacked archives. The fixture installs once for the suite and each test first checks that this
// worked. The helpers start outside tools through run() and turn their text into paths, sets and
// lists that the tests can compare.
const QString binDir = QStringLiteral(ZEMBRA_INSTALL_BINDIR);
// The folder constants have to be relative: they are appended to a prefix, to "usr/" and to a lone
// slash when the run path is worked out.
const QString libDir = QStringLiteral(ZEMBRA_INSTALL_LIBDIR);
const QString dataDir = QStringLiteral(ZEMBRA_INSTALL_DATADIR);
// Compared in full only with the Name of the desktop entry. The window itself is looked up by the
// shorter "Zembra - ", because its title changes while it runs.
const QString windowTitle = QStringLiteral("Zembra - Ricevi assistenza");

// Everything an installation holds, relative to its prefix, and which package carries it. Nothing
// test-only (the console test-support program, benches, fuzz targets) belongs here.
struct InstalledFile {
    QString path;
    QString package;
};
std::vector<InstalledFile> installedFiles()
{
    return {
        {binDir + QStringLiteral("/zembra"), QStringLiteral("zembra")},
        {libDir + QStringLiteral("/libzembra_engine.so"), QStringLiteral("zembra")},
        {libDir + QStringLiteral("/libApp.so"), QStringLiteral("zembra")},
        {dataDir + QStringLiteral("/applications/zembra.desktop"), QStringLiteral("zembra")},
        {dataDir + QStringLiteral("/icons/hicolor/64x64/apps/zembra.png"), QStringLiteral("zembra")},
        {binDir + QStringLiteral("/zembra-console"), QStringLiteral("zembra")},
        {dataDir + QStringLiteral("/applications/zembra-console.desktop"), QStringLiteral("zembra")},
        {dataDir + QStringLiteral("/icons/hicolor/64x64/apps/zembra-console.png"), QStringLiteral("zembra")},
        {binDir + QStringLiteral("/zembra-backend"), QStringLiteral("zembra-backend")},
    };
}

struct Finished {
    // Stays -1 when the program could not start, ran out of time or crashed, so a comparison with
    // 0 fails in these cases too.
    int exitCode = -1;
    QString output;  // stdout
    QString errors;  // stderr
};

// Runs a program to its end and blocks meanwhile. The arguments go to it as a list without a
// shell, so a path with spaces needs no quoting.
Finished run(const QString& program, const QStringList& arguments, std::chrono::milliseconds limit = 120s,
        const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    Finished result;
    // This is also false when the program could not be started at all. The error string tells the
    // two cases apart, and whatever was printed before is dropped.
    if (!process.waitForFinished(int(limit.count()))) {
        process.kill();
        // Gives the killed child a moment to end before the QProcess is destroyed.
        process.waitForFinished(2000);
        result.errors = program + QStringLiteral(" did not finish: ") + process.errorString();
        return result;
    }
    // An exit code means nothing after a crash, so a crash is reported as -1.
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.output = QString::fromLocal8Bit(process.readAllStandardOutput());
    result.errors = QString::fromLocal8Bit(process.readAllStandardError());
    return result;
}

// `cmake --install` of the build into `prefix`; empty on success, else its output.
QString installInto(const QString& prefix)
{
    // Installing does not build anything: the build folder must already hold finished programs.
    const Finished install = run(QStringLiteral(ZEMBRA_CMAKE_COMMAND),
                            {QStringLiteral("--install"), QStringLiteral(ZEMBRA_BUILD_DIR), QStringLiteral("--prefix"), prefix});
    return install.exitCode == 0 ? QString() : install.output + install.errors;
}

// Every file under `root`, relative to it (as text the test output shows).
std::set<std::string> filesUnder(const QString& root)
{
    std::set<std::string> files;
    // Hidden adds dot files and System adds broken links, so a stray one of either kind shows up
    // in the comparison. Folders are walked but not listed, so an empty one goes unnoticed.
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        files.insert(QDir(root).relativeFilePath(it.next()).toStdString());
    }
    return files;
}

// The environment of the programs as an installed program gets it: nothing pointing into the build.
QProcessEnvironment withoutBuildPaths(QProcessEnvironment environment)
{
    // The loader searches this variable before a file's RUNPATH. Left set, it could supply the
    // build's libraries and hide a wrong run path.
    environment.remove(QStringLiteral("LD_LIBRARY_PATH"));
    environment.remove(QStringLiteral("ZEMBRA_APP_LIBRARY"));
    return environment;
}

// A library's path as the dynamic loader resolves it for `binary`, from ldd ("name => path (address)",
// or the loader's own "path (address)"); empty when not found.
QString resolvedLibrary(const QString& binary, const QString& library)
{
    const Finished ldd = run(QStringLiteral("ldd"), {binary}, 30s, withoutBuildPaths(QProcessEnvironment::systemEnvironment()));
    // Library names contain dots and sometimes plus signs, as in libstdc++.so.6, which would
    // otherwise act as pattern operators.
    const QString name = QRegularExpression::escape(library);
    // The first group takes the path from "libc.so.6 => /lib/libc.so.6 (0x7f00)", the second from
    // "/lib64/ld-linux-x86-64.so.2 (0x7f00)", where no arrow appears. A "=> not found" line has no
    // address and so does not match. The multiline option lets the anchors work on each line of
    // the output.
    const QRegularExpression line(QStringLiteral("^\\s*(?:") + name + QStringLiteral(" => (.+)|(/.*/") + name +
                                      QStringLiteral(")) \\(0x[0-9a-f]+\\)$"),
                                  QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = line.match(ldd.output);
    // Only one of the two groups is filled, depending on which form matched.
    return !match.hasMatch() ? QString() : match.captured(1).isEmpty() ? match.captured(2) : match.captured(1);
}

// The canonical path of a file as text the test output shows; empty when there is none.
std::string canonical(const QString& path)
{
    // Links and ".." are resolved here. The loader reports paths such as "bin/../lib/x.so" when it
    // follows a run path relative to the program, and these must compare equal to the plain path.
    return QFileInfo(path).canonicalFilePath().toStdString();
}

// The run path and needed libraries of an ELF file's dynamic section.
struct DynamicSection {
    // Filled from either RUNPATH or RPATH, and empty when the file has neither.
    QString runPath;
    QStringList needed;
};
DynamicSection dynamicSection(const QString& file)
{
    const Finished readelf = run(QStringLiteral("readelf"), {QStringLiteral("-d"), QStringLiteral("-W"), file});
    DynamicSection section;
    // A line such as "(NEEDED)  Shared library: [libc.so.6]" gives NEEDED and libc.so.6;
    // "(RUNPATH)  Library runpath: [$ORIGIN]" gives RUNPATH and $ORIGIN. The optional second word
    // lets the label before the colon be one or two words long.
    const QRegularExpression entry(QStringLiteral("\\((RUNPATH|RPATH|NEEDED)\\)\\s+\\S+(?: \\S+)?: \\[(.*)\\]"));
    for (const QString& line : readelf.output.split(u'\n')) {
        const QRegularExpressionMatch match = entry.match(line);
        if (!match.hasMatch()) {
            continue;
        }
        if (match.captured(1) == QStringLiteral("NEEDED")) {
            section.needed << match.captured(2);
        } else {
            section.runPath = match.captured(2);
        }
    }
    return section;
}

class InstalledReceiverTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Held by pointer so that the folder is removed when the suite ends and not at some point
        // during static destruction.
        root = new QTemporaryDir;
        // A space in the prefix: every path built from it must survive quoting.
        prefix = root->path() + QStringLiteral("/Zembra installata");
        // The result is only stored here; SetUp() turns it into a failure for each test, with the
        // output of the install.
        installError = installInto(prefix);
    }
    static void TearDownTestSuite()
    {
        // Deleting the object removes the folder with everything below it, including the second
        // installation that the moved-installation test puts there.
        delete root;
        root = nullptr;
    }
    // A fatal failure in SetUp() keeps the test body from running, so no test works on a half-made
    // installation.
    void SetUp() override { ASSERT_TRUE(installError.isEmpty()) << installError.toStdString(); }

    static inline QTemporaryDir* root = nullptr;
    static inline QString prefix;
    static inline QString installError;
};

TEST_F(InstalledReceiverTest, InstallsTheProgramsTheirLibrariesAndDesktopFilesAndNothingElse)
{
    std::set<std::string> expected;
    for (const InstalledFile& file : installedFiles()) {
        expected.insert(file.path.toStdString());
    }
    // Comparing whole sets fails for a missing file as well as for an extra one.
    EXPECT_EQ(filesUnder(prefix), expected);
    for (const QString& program : {binDir + QStringLiteral("/zembra"), binDir + QStringLiteral("/zembra-console"),
                                   binDir + QStringLiteral("/zembra-backend")}) {
        EXPECT_TRUE(QFileInfo(prefix + u'/' + program).isExecutable()) << program.toStdString();
    }
}

TEST_F(InstalledReceiverTest, ProgramAndEngineFindTheirLibrariesInThePrivateFolder)
{
    const QString program = prefix + u'/' + binDir + QStringLiteral("/zembra");
    const QString engine = prefix + u'/' + libDir + QStringLiteral("/libzembra_engine.so");
    const QString app = prefix + u'/' + libDir + QStringLiteral("/libApp.so");
    // Relative to the file itself, so that any prefix works and nothing points into the build.
    EXPECT_EQ(dynamicSection(program).runPath.toStdString(),
              (QStringLiteral("$ORIGIN/") + QDir(u'/' + binDir).relativeFilePath(u'/' + libDir)).toStdString());
    // $ORIGIN is the folder of the file that holds the entry. The engine and libApp.so lie side by
    // side, so their own folder is enough, while the program has to step from its folder to
    // theirs.
    EXPECT_EQ(dynamicSection(engine).runPath.toStdString(), "$ORIGIN");
    EXPECT_EQ(dynamicSection(app).runPath.toStdString(), "$ORIGIN");
    // The backend carries no run path at all, which reads as an empty string.
    EXPECT_EQ(dynamicSection(prefix + u'/' + binDir + QStringLiteral("/zembra-backend")).runPath.toStdString(), "");
    // The text of the run path alone does not prove that it leads anywhere, so the loader is asked
    // which file it really picks.
    EXPECT_EQ(canonical(resolvedLibrary(program, QStringLiteral("libzembra_engine.so"))), canonical(engine));
    EXPECT_EQ(canonical(resolvedLibrary(app, QStringLiteral("libzembra_engine.so"))), canonical(engine));
}

TEST_F(InstalledReceiverTest, DesktopEntriesAreValidAndNameTheInstalledProgramsAndTheirIcons)
{
    const QString validator = QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
    ASSERT_FALSE(validator.isEmpty()) << "desktop-file-validate is missing (scripts/install-deps installs it)";
    struct Entry {
        QString program;
        QString name;
        QString iconSource;
    };
    const Entry entries[] = {
        {QStringLiteral("zembra"), windowTitle, QStringLiteral("AppIcon.png")},
        {QStringLiteral("zembra-console"), QStringLiteral("Zembra - Fornisci assistenza"), QStringLiteral("ConsoleIcon.png")},
    };
    for (const Entry& expected : entries) {
        SCOPED_TRACE(expected.program.toStdString());
        const QString entryPath = prefix + u'/' + dataDir + QStringLiteral("/applications/") + expected.program +
                                  QStringLiteral(".desktop");
        const Finished validate = run(validator, {entryPath});
        EXPECT_EQ(validate.exitCode, 0) << validate.output.toStdString() << validate.errors.toStdString();
        // It warns without failing: any line is a fault of the entry.
        EXPECT_TRUE(validate.output.trimmed().isEmpty()) << validate.output.toStdString();

        QFile entry(entryPath);
        ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
        // Split into lines so that the checks below match whole lines: an Exec with an extra
        // argument, for example, would not be found.
        const QStringList lines = QString::fromUtf8(entry.readAll()).split(u'\n');
        EXPECT_TRUE(lines.contains(QStringLiteral("Name=") + expected.name));
        // The quotes are needed because the prefix has a space in it; without them the path would
        // be split into a program and an argument.
        EXPECT_TRUE(lines.contains(QStringLiteral("Exec=\"") + prefix + u'/' + binDir + u'/' + expected.program + u'"'));
        // A bare name without folder or extension is looked up in the icon theme, which is why the
        // picture has to be in hicolor/64x64/apps under the same name.
        EXPECT_TRUE(lines.contains(QStringLiteral("Icon=") + expected.program));
        EXPECT_TRUE(lines.contains(QStringLiteral("Categories=Network;RemoteAccess;")));

        QFile source(QStringLiteral(ZEMBRA_SOURCE_DIR "/runner/resources/") + expected.iconSource);
        QFile icon(prefix + u'/' + dataDir + QStringLiteral("/icons/hicolor/64x64/apps/") + expected.program +
                   QStringLiteral(".png"));
        ASSERT_TRUE(source.open(QIODevice::ReadOnly) && icon.open(QIODevice::ReadOnly));
        EXPECT_EQ(icon.readAll(), source.readAll());
        // The size must agree with the 64x64 folder the icon is installed in.
        EXPECT_EQ(QImage(icon.fileName()).size(), QSize(64, 64));
    }
}

// ---- The installed program on a desktop of its own ----

int ignoreXErrors(Display*, XErrorEvent*)
{
    // Xlib's default handler ends the process on an error. With this one in place a window that
    // has just gone makes the call fail, and the test reports it.
    return 0;
}

// Reads a window property as raw bytes in Xlib's memory layout; nothing is returned when the
// request fails or brings no data.
std::optional<QByteArray> windowProperty(Display* display, Window window, const char* name, Atom type)
{
    Atom actualType;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    // The length is counted in 32-bit units, so up to 4 MiB are read in one go from offset 0. The
    // property is left on the window.
    if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1 << 20, False, type, &actualType, &format,
                           &count, &after, &data) != Success ||
        !data) {
        return std::nullopt;
    }
    // 32-bit items come as longs.
    const std::size_t itemSize = format == 32 ? sizeof(long) : std::size_t(format / 8);
    // The bytes are copied here, so Xlib's buffer can be freed right after. With 8-byte longs, a
    // single 64x64 icon has 2 + 4096 items and fills 32784 bytes.
    QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(count * itemSize));
    XFree(data);
    return bytes;
}

// The icon of _NET_WM_ICON at `size`, or a null image.
QImage windowIcon(Display* display, Window window, int size)
{
    const std::optional<QByteArray> data = windowProperty(display, window, "_NET_WM_ICON", XA_CARDINAL);
    if (!data) {
        return {};
    }
    // Read as longs to match the item size used by windowProperty(), although each item carries
    // only 32 bits.
    const auto* words = reinterpret_cast<const unsigned long*>(data->constData());
    const std::size_t count = std::size_t(data->size()) / sizeof(long);
    // The property is a row of images, each a width, a height and then width * height pixels. If a
    // 16x16 image comes first, the next one starts at index 2 + 256 = 258. The condition makes
    // sure that both header words can be read.
    for (std::size_t i = 0; i + 2 <= count;) {
        const std::size_t width = words[i], height = words[i + 1];
        // An image that claims more pixels than are left ends the search, before any of them is
        // read.
        if (i + 2 + width * height > count) {
            break;
        }
        if (int(width) == size && int(height) == size) {
            QImage image(size, size, QImage::Format_ARGB32);
            for (int y = 0; y < size; ++y) {
                for (int x = 0; x < size; ++x) {
                    // Pixels are stored row by row with alpha in the top byte, the same order as
                    // QRgb, so cutting the long down to 32 bits is all the conversion needed.
                    image.setPixel(x, y, QRgb(words[i + 2 + std::size_t(y * size + x)]));
                }
            }
            return image;
        }
        i += 2 + width * height;
    }
    return {};
}

// Where the process's shared objects were mapped from.
QStringList mappedFiles(qint64 pid)
{
    // If the process is gone the file cannot be opened and the list stays empty, which makes the
    // checks for the installed libraries fail.
    QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
    QStringList files;
    if (maps.open(QIODevice::ReadOnly)) {
        for (const QString& line : QString::fromUtf8(maps.readAll()).split(u'\n')) {
            // The path runs from the first slash to the end of the line, so spaces in it survive.
            // Anonymous memory and entries such as [heap] have no slash and are passed over.
            const qsizetype slash = line.indexOf(u'/');
            // A library is mapped in several segments, each with a line of its own; it is listed
            // once.
            if (slash >= 0 && !files.contains(line.mid(slash))) {
                files << line.mid(slash);
            }
        }
    }
    return files;
}

TEST_F(InstalledReceiverTest, MovedInstallationStartsShowsItsWindowGoesOnlineAndKeepsItsLoginItem)
{
    ASSERT_TRUE(*build_settings::deploymentPackageId)
        << "the build has no deployment package (scripts/build generates local/deployment-package.env)";
    QTemporaryDir state;
    QTemporaryDir home;
    ASSERT_TRUE(state.isValid() && home.isValid());
    qputenv("XDG_CONFIG_HOME", state.path().toUtf8());
    BackendConfig config = BackendConfig::standard();
    // The state file lives in a folder declared before the backend, so the folder is destroyed
    // after it.
    config.statePath = state.filePath(QStringLiteral("backend-state.json"));
    std::unique_ptr<BackendProcess> backend = startBuildBackend(config);
    ASSERT_TRUE(backend);
    FirebaseAuth auth({.authBaseUrl = backend->baseUrl(), .apiKey = QStringLiteral("k")});
    runTask(auth.signInWithPassword(backend->operatorEmail(), backend->operatorPassword()));
    // The provider holds a reference to auth, which therefore has to outlive master; the order of
    // declaration sees to that.
    ZembraMasterApi master({.idTokenProvider = [&] { return auth.idToken(); }, .baseUrl = backend->baseUrl()});

    // Installed in one place and registered to start at login there, then moved elsewhere.
    const QString first = root->path() + QStringLiteral("/first");
    const QString moved = root->path() + QStringLiteral("/moved");
    ASSERT_EQ(installInto(first), QString());
    const QString autostart = home.path() + QStringLiteral("/.config/autostart/zembra.desktop");
    ASSERT_TRUE(QDir().mkpath(QFileInfo(autostart).path()));
    {
        // The inner scope closes the file, so its content is on disk before the receiver starts.
        QFile entry(autostart);
        ASSERT_TRUE(entry.open(QIODevice::WriteOnly));
        // The entry names the first location, which no longer exists after the rename below. This
        // is the stale state the program has to repair.
        entry.write("[Desktop Entry]\nType=Application\nName=Zembra\nExec=\"" + first.toUtf8() + "/" + binDir.toUtf8() +
                    "/zembra\"\nX-GNOME-Autostart-enabled=true\n");
    }
    // Both folders are siblings under the suite's temporary folder, so this is a plain rename
    // within one file system.
    ASSERT_TRUE(QDir().rename(first, moved));
    const QString program = moved + u'/' + binDir + QStringLiteral("/zembra");

    // Display, bus, notification daemon and keyring come before the receiver because its
    // environment names the display and the bus. The receiver is declared last and so destroyed
    // first, while they still exist.
    WebrtcXvfbDisplay display;
    ASSERT_TRUE(display.start(QSize(1280, 800))) << display.error().toStdString();
    PrivateSessionBus bus;
    ASSERT_FALSE(bus.address().isEmpty()) << bus.failure().toStdString();
    FakeNotificationDaemon notifications(bus.connect(QStringLiteral("notifications")), FakeNotificationDaemon::Options{});
    const QProcessEnvironment environment = withoutBuildPaths(desktopEnvironment(home.path(), bus.address(), display.name()));
    const QString keyring = unlockKeyring(environment);
    ASSERT_TRUE(keyring.isEmpty()) << keyring.toStdString();
    E2eProgram receiver;
    ASSERT_TRUE(receiver.start(program, {}, environment));

    // Titled "Zembra - Ricevi assistenza" at start, retitled after the tenant once it enrolled.
    const QString titleStart = QStringLiteral("Zembra - ");
    ASSERT_TRUE(waitForWindow(display.name(), titleStart, 60s)) << receiver.output().toStdString();
    // It runs the installed libraries, not the build's.
    const QStringList mapped = mappedFiles(receiver.process().processId());
    for (const QString& library : {QStringLiteral("libzembra_engine.so"), QStringLiteral("libApp.so")}) {
        // A whole path is compared, so a library of the same name mapped from anywhere else does
        // not count.
        EXPECT_TRUE(mapped.contains(moved + u'/' + libDir + u'/' + library)) << library.toStdString() << "\n"
                                                                            << mapped.join(u'\n').toStdString();
    }
    // Searches the joined list, so any mapped file below the build folder fails the test, not only
    // the two libraries.
    EXPECT_FALSE(mapped.join(u'\n').contains(QStringLiteral(ZEMBRA_BUILD_DIR)));

    // The window names the desktop entry's application and carries its icon.
    XSetErrorHandler(ignoreXErrors);
    Display* x = XOpenDisplay(display.name().toUtf8().constData());
    ASSERT_NE(x, nullptr);
    const std::optional<unsigned long> window = shownWindowId(x, titleStart);
    ASSERT_TRUE(window);
    XClassHint hint{};
    // On success Xlib allocates both strings, which is why they are freed one by one below.
    ASSERT_TRUE(XGetClassHint(x, *window, &hint));
    EXPECT_STREQ(hint.res_name, "zembra");
    XFree(hint.res_name);
    XFree(hint.res_class);
    // Images of different formats do not compare equal, so the file is brought to the format that
    // windowIcon() produces. A window without a 64x64 icon gives a null image and fails the
    // comparison.
    const QImage installedIcon =
        QImage(moved + u'/' + dataDir + QStringLiteral("/icons/hicolor/64x64/apps/zembra.png")).convertToFormat(QImage::Format_ARGB32);
    EXPECT_EQ(windowIcon(x, *window, 64), installedIcon);
    XCloseDisplay(x);

    // It enrols and waits in the queue by itself.
    const std::optional<MasterDevice> online =
        waitForListedDevice(master, backend->tenantId(), {}, [](const MasterDevice& d) { return d.online && !d.busy; }, 60s);
    // Not fatal, so the login item is still checked when the device does not come online.
    EXPECT_TRUE(online) << receiver.output().toStdString();

    // The login item follows the program to where it is now.
    QFile entry(autostart);
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    // The line breaks on both sides demand a complete Exec line with the new path in quotes.
    EXPECT_TRUE(entry.readAll().contains("\nExec=\"" + program.toUtf8() + "\"\n"));
}

// ---- The Debian package ----

// The packages that own the files ldd resolves for `binary`'s needed libraries (ours left out).
std::set<QString> packagesOfLinkedLibraries(const QString& binary, const QStringList& ownLibraries)
{
    std::set<QString> packages;
    // Only direct needs are looked at; what those libraries need in turn is for their own packages
    // to declare.
    for (const QString& library : dynamicSection(binary).needed) {
        if (ownLibraries.contains(library)) {
            continue;
        }
        const QString path = resolvedLibrary(binary, library);
        EXPECT_FALSE(path.isEmpty()) << binary.toStdString() << " needs " << library.toStdString();
        Finished owner = run(QStringLiteral("dpkg"), {QStringLiteral("-S"), path});
        // dpkg knows a file only by the path its package recorded. Where /lib is a link to
        // /usr/lib, the loader may report one spelling and the package the other, so a failed
        // lookup is repeated with links resolved.
        if (owner.exitCode != 0) {
            owner = run(QStringLiteral("dpkg"), {QStringLiteral("-S"), QFileInfo(path).canonicalFilePath()});
        }
        EXPECT_EQ(owner.exitCode, 0) << path.toStdString() << ": " << owner.errors.toStdString();
        // From "libc6:amd64: /usr/lib/x86_64-linux-gnu/libc.so.6" the part before the first colon
        // is kept: libc6.
        const QString package = owner.output.section(u':', 0, 0).trimmed();
        // Empty when both lookups failed, which the check above has already reported.
        if (!package.isEmpty()) {
            packages.insert(package);
        }
    }
    return packages;
}

// The package names of a Depends field (alternatives each, versions dropped).
std::set<QString> dependedPackages(const QString& field)
{
    std::set<QString> names;
    // Splitting at commas and bars alike puts each alternative into the set. "libc6 (>= 2.34),
    // python3:any | perl" becomes libc6, python3 and perl: the cut at the space drops the version,
    // the cut at the colon the architecture.
    for (const QString& part : field.split(QRegularExpression(QStringLiteral("[,|]")), Qt::SkipEmptyParts)) {
        names.insert(part.trimmed().section(u' ', 0, 0).section(u':', 0, 0));
    }
    return names;
}

TEST_F(InstalledReceiverTest, DebianPackagesHoldTheInstalledFilesAndDependOnWhatTheyLink)
{
    const QString dpkgDeb = QStandardPaths::findExecutable(QStringLiteral("dpkg-deb"));
    if (dpkgDeb.isEmpty() || QStandardPaths::findExecutable(QStringLiteral("dpkg-shlibdeps")).isEmpty()) {
        GTEST_SKIP() << "no dpkg-deb or dpkg-shlibdeps (dpkg-dev): not a Debian machine";
    }
    QTemporaryDir output;
    ASSERT_TRUE(output.isValid());
    // The -B option sends the packages to the temporary folder, so none are left in the build.
    const Finished cpack = run(QStringLiteral(ZEMBRA_CPACK_COMMAND),
                          {QStringLiteral("--config"), QStringLiteral(ZEMBRA_BUILD_DIR "/CPackConfig.cmake"), QStringLiteral("-B"),
                           output.path()},
                          300s);
    ASSERT_EQ(cpack.exitCode, 0) << cpack.output.toStdString() << cpack.errors.toStdString();
    const Finished architecture = run(QStringLiteral("dpkg"), {QStringLiteral("--print-architecture")});
    // Completes the file name, for example with "_amd64.deb" after the version. The output of dpkg
    // ends in a line break, which has to go first.
    const QString suffix = QStringLiteral("_" ZEMBRA_PACKAGE_VERSION "_") + architecture.output.trimmed() + QStringLiteral(".deb");

    for (const QString& package : {QStringLiteral("zembra"), QStringLiteral("zembra-backend")}) {
        SCOPED_TRACE(package.toStdString());
        const QString deb = output.path() + u'/' + package + suffix;
        ASSERT_TRUE(QFileInfo::exists(deb)) << filesUnder(output.path()).size() << " files, " << cpack.output.toStdString();

        // The files of the installation that belong to this package, under /usr.
        std::set<std::string> expected;
        for (const InstalledFile& file : installedFiles()) {
            if (file.package == package) {
                // Packages install below /usr, while the table is relative to the prefix:
                // "bin/zembra" becomes "usr/bin/zembra".
                expected.insert("usr/" + file.path.toStdString());
            }
        }
        QTemporaryDir unpacked;
        // Unpacks only the payload, without registering a package, so this needs no root rights
        // and the set holds no control files.
        ASSERT_EQ(run(dpkgDeb, {QStringLiteral("-x"), deb, unpacked.path()}).exitCode, 0);
        EXPECT_EQ(filesUnder(unpacked.path()), expected);

        // Its dependencies cover the packages of every library its programs link.
        const QString depends = run(dpkgDeb, {QStringLiteral("-f"), deb, QStringLiteral("Depends")}).output;
        const std::set<QString> depended = dependedPackages(depends);
        for (const std::string& name : expected) {
            const QString file = QString::fromStdString(name);
            const QString path = unpacked.path() + u'/' + file;
            // Desktop entries and icons link nothing, so only programs and shared libraries go on
            // to the dependency check.
            if (!file.contains(QStringLiteral("/bin/")) && !file.endsWith(QStringLiteral(".so"))) {
                continue;
            }
            for (const QString& needed :
                 packagesOfLinkedLibraries(path, {QStringLiteral("libzembra_engine.so"), QStringLiteral("libApp.so")})) {
                // One direction only: a package may depend on more than its programs link.
                EXPECT_TRUE(depended.contains(needed)) << file.toStdString() << " links a library of " << needed.toStdString()
                                                       << "; Depends: " << depends.toStdString();
            }
        }

        const QString lintian = QStandardPaths::findExecutable(QStringLiteral("lintian"));
        // An optional tool: where it is missing, this check is left out and the test goes on.
        if (!lintian.isEmpty()) {
            // The project has chosen no licence to state in a copyright file and keeps no Debian changelog.
            const Finished check = run(lintian, {QStringLiteral("--fail-on"), QStringLiteral("error"), QStringLiteral("--suppress-tags"),
                                                 QStringLiteral("no-copyright-file,no-changelog"), deb},
                                       300s);
            EXPECT_EQ(check.exitCode, 0) << check.output.toStdString() << check.errors.toStdString();
        }

        // As root, installed by dpkg into a throw-away root, where the program finds its libraries.
        if (geteuid() == 0) {
            QTemporaryDir throwAway;
            // With --root, dpkg keeps its database below that folder and expects these directories
            // and a status file to exist. The empty status file stands for a system with no
            // packages.
            ASSERT_TRUE(QDir().mkpath(throwAway.path() + QStringLiteral("/var/lib/dpkg/updates")) &&
                        QDir().mkpath(throwAway.path() + QStringLiteral("/var/lib/dpkg/info")));
            QFile status(throwAway.path() + QStringLiteral("/var/lib/dpkg/status"));
            ASSERT_TRUE(status.open(QIODevice::WriteOnly));
            status.close();
            // Nothing is installed in the new root, so no dependency could be met there; without
            // the force option dpkg would refuse to configure the package.
            const Finished install = run(QStringLiteral("dpkg"), {QStringLiteral("--root=") + throwAway.path(), QStringLiteral("--force-depends"),
                                                             QStringLiteral("--install"), deb});
            EXPECT_EQ(install.exitCode, 0) << install.output.toStdString() << install.errors.toStdString();
            for (const std::string& file : expected) {
                EXPECT_TRUE(QFileInfo::exists(throwAway.path() + u'/' + QString::fromStdString(file))) << file;
            }
            // Only this package carries the engine library.
            if (package == QStringLiteral("zembra")) {
                // The program must pick the engine from the throw-away root, which shows that the
                // relative run path still holds in the package's layout.
                EXPECT_EQ(canonical(resolvedLibrary(throwAway.path() + QStringLiteral("/usr/") + binDir + QStringLiteral("/zembra"),
                                                    QStringLiteral("libzembra_engine.so"))),
                          canonical(throwAway.path() + QStringLiteral("/usr/") + libDir + QStringLiteral("/libzembra_engine.so")));
            }
        }
    }
}

}  // namespace
}  // namespace zembra::test
