/*
 * Keeps the portal's restore token in a small file between runs. Reading and writing apply the
 * same check, so text that does not look like a token is neither stored nor returned. Writing
 * replaces the file in one step, and a failed write leaves the earlier token in place.
 */
#include "runner/desktop/wayland/restore_token_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zembra {

namespace {

// Accepts 1 to maxTokenLength visible ASCII characters. Bytes from 0x80 up are refused whether
// char is signed (they are negative) or not (they are above '~').
bool tokenLike(const QByteArray& text)
{
    if (text.isEmpty() || text.size() > RestoreTokenFile::maxTokenLength) {
        return false;
    }
    for (char c : text) {
        if (c <= ' ' || c > '~') {
            return false;
        }
    }
    return true;
}

}  // namespace

RestoreTokenFile::RestoreTokenFile(QString path) : _path(std::move(path)) {}

QString RestoreTokenFile::defaultPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
           + QStringLiteral("/zembra/portal-restore-token");
}

std::optional<QString> RestoreTokenFile::read() const
{
    QFile file(_path);
    // A file that does not exist yet is the normal first run, so nothing is reported.
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    // Two bytes over the limit leave room for a line end, which is trimmed, and still let a token
    // that is too long show as such.
    const QByteArray text = file.read(maxTokenLength + 2).trimmed();
    if (!tokenLike(text)) {
        std::fprintf(stderr, "portal restore token in %s is not a token: ignored\n", qPrintable(_path));
        return std::nullopt;
    }
    return QString::fromLatin1(text);
}

bool RestoreTokenFile::write(const QString& token) const
{
    const QByteArray text = token.toLatin1();
    if (!tokenLike(text) || !QDir().mkpath(QFileInfo(_path).absolutePath())) {
        return false;
    }
    // Written beside and renamed over, created owner-only so the token is never readable by others.
    const QByteArray temporary = QFile::encodeName(_path + QStringLiteral(".new"));
    // Truncating clears what an interrupted write may have left.
    const int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    // The mode given to open counts only for a new file, so a leftover one gets its rights set
    // before the token goes in. A short write counts as a failure, and fsync puts the data on disk
    // before the rename makes it current.
    const bool written = ::fchmod(fd, 0600) == 0 && ::write(fd, text.constData(), size_t(text.size())) == text.size()
                         && ::fsync(fd) == 0;
    ::close(fd);
    if (!written || ::rename(temporary.constData(), QFile::encodeName(_path).constData()) != 0) {
        ::unlink(temporary.constData());
        return false;
    }
    return true;
}

}  // namespace zembra
