/*
 * Makes a program start at login by writing an XDG autostart entry, and reports the state by
 * reading that entry back. Both sides find the file through entryPath, and the file is the only
 * record of the state, so changes made by the desktop's own settings show up on the next status
 * call.
 */
#include "runner/desktop/x11/xdg_login_item.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace zembra {

namespace {

// Exec quoting of the desktop entry format: the path in double quotes with its reserved
// characters escaped, then the value's own escaping of backslashes, and %% for a percent.
QString execValue(const QString& program)
{
    // The order matters: backslashes are doubled last so that those added by quoting are doubled
    // too. The path /opt/a$b first becomes "/opt/a\$b" and ends as "/opt/a\\$b"; a backslash in
    // the path ends as four.
    QString quoted;
    for (QChar c : program) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\') {
            quoted += u'\\';
        }
        quoted += c;
    }
    quoted = u'"' + quoted + u'"';
    quoted.replace(u'\\', QStringLiteral("\\\\"));
    quoted.replace(u'%', QStringLiteral("%%"));
    return quoted;
}

}  // namespace

XdgLoginItem::XdgLoginItem(QString program) : _program(std::move(program))
{
    if (_program.isEmpty()) {
        _program = QCoreApplication::applicationFilePath();
    }
}

QString XdgLoginItem::entryPath()
{
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    // The base directory specification has relative paths ignored, so one is treated like an unset
    // variable.
    if (config.isEmpty() || !QDir::isAbsolutePath(config)) {
        config = QDir::homePath() + QStringLiteral("/.config");
    }
    return config + QStringLiteral("/autostart/zembra.desktop");
}

LoginItemStatus XdgLoginItem::status()
{
    QFile entry(entryPath());
    if (!entry.exists()) {
        return LoginItemStatus::notRegistered;
    }
    if (!entry.open(QIODevice::ReadOnly)) {
        return LoginItemStatus::notFound;
    }
    // The user switched the entry off in the desktop's start-up settings: leave that choice alone.
    bool inMainGroup = false;
    while (!entry.atEnd()) {
        QByteArray line = entry.readLine().trimmed();
        if (line.startsWith('[')) {
            // Tracks the current group, since the same keys inside another group say nothing about
            // the entry as a whole.
            inMainGroup = line == "[Desktop Entry]";
        } else if (inMainGroup && (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false")) {
            return LoginItemStatus::requiresApproval;
        }
    }
    return LoginItemStatus::enabled;
}

// Replaces the whole file, so an entry that was switched off reads as enabled afterwards.
void XdgLoginItem::registerItem()
{
    QString path = entryPath();
    if (!QDir().mkpath(QFileInfo(path).path())) {
        throw LoginItemError(QStringLiteral("Impossibile creare la cartella di avvio automatico."));
    }
    // QSaveFile writes to a temporary file and puts it in place on commit, so a failure leaves an
    // existing entry intact. commit also fails after an earlier write error, which is why write is
    // not checked separately.
    QSaveFile entry(path);
    if (!entry.open(QIODevice::WriteOnly)) {
        throw LoginItemError(QStringLiteral("Impossibile scrivere la voce di avvio automatico: ") + entry.errorString());
    }
    QString text = QStringLiteral("[Desktop Entry]\nType=Application\nName=Zembra\nExec=") + execValue(_program)
                   + QStringLiteral("\nX-GNOME-Autostart-enabled=true\n");
    entry.write(text.toUtf8());
    if (!entry.commit()) {
        throw LoginItemError(QStringLiteral("Impossibile scrivere la voce di avvio automatico: ") + entry.errorString());
    }
}

}  // namespace zembra
