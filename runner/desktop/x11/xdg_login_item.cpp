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

// The program of an Exec value, that quoting undone: the value's escapes, then the first
// argument (quoted or up to a space), then %% for a percent.
QString execProgram(const QString& value)
{
    QString text;
    for (qsizetype i = 0; i < value.size(); ++i) {
        if (value[i] == u'\\' && i + 1 < value.size()) {
            const QChar next = value[++i];
            text += next == u's' ? QChar(u' ') : next == u't' ? QChar(u'\t') : next == u'n' ? QChar(u'\n') : next;
        } else {
            text += value[i];
        }
    }
    QString program;
    if (text.startsWith(u'"')) {
        for (qsizetype i = 1; i < text.size() && text[i] != u'"'; ++i) {
            if (text[i] == u'\\' && i + 1 < text.size()) {
                ++i;
            }
            program += text[i];
        }
    } else {
        program = text.section(u' ', 0, 0);
    }
    program.replace(QStringLiteral("%%"), QStringLiteral("%"));
    return program;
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

XdgLoginItem::Entry XdgLoginItem::readEntry()
{
    Entry result;
    QFile entry(entryPath());
    result.exists = entry.exists();
    if (!result.exists || !entry.open(QIODevice::ReadOnly)) {
        return result;
    }
    result.readable = true;
    bool inMainGroup = false;
    while (!entry.atEnd()) {
        QByteArray line = entry.readLine().trimmed();
        if (line.startsWith('[')) {
            inMainGroup = line == "[Desktop Entry]";
        } else if (inMainGroup && (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false")) {
            result.switchedOff = true;
        } else if (inMainGroup && line.startsWith("Exec=")) {
            result.program = execProgram(QString::fromUtf8(line.mid(5)));
        }
    }
    if (!result.program.isEmpty() && !result.program.contains(u'/')) {
        result.program = QStandardPaths::findExecutable(result.program);
    }
    return result;
}

bool XdgLoginItem::namesThisProgram(const Entry& entry) const
{
    if (entry.program.isEmpty()) {
        return false;
    }
    if (entry.program == _program) {
        return true;
    }
    // The same file reached another way (a link, "..").
    const QString named = QFileInfo(entry.program).canonicalFilePath();
    return !named.isEmpty() && named == QFileInfo(_program).canonicalFilePath();
}

LoginItemStatus XdgLoginItem::status()
{
    const Entry entry = readEntry();
    if (!entry.exists) {
        return LoginItemStatus::notRegistered;
    }
    if (!entry.readable) {
        return LoginItemStatus::notFound;
    }
    // The user switched the entry off in the desktop's start-up settings: leave that choice alone.
    if (entry.switchedOff) {
        return LoginItemStatus::requiresApproval;
    }
    return namesThisProgram(entry) ? LoginItemStatus::enabled : LoginItemStatus::notRegistered;
}

void XdgLoginItem::followProgram()
{
    const Entry entry = readEntry();
    // Another copy that still exists keeps its registration until this one is registered.
    if (!entry.readable || entry.switchedOff || namesThisProgram(entry) || QFileInfo(entry.program).isExecutable()) {
        return;
    }
    registerItem();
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
