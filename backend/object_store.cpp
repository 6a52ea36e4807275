#include "backend/object_store.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <unistd.h>
#include <utility>

namespace zembra::backend {

namespace {

using Json = nlohmann::ordered_json;

constexpr auto ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

// Builds messages of the form "cannot write <path>: <reason>".
[[noreturn]] void failed(const QString& what, const QString& path, const QString& reason)
{
    throw std::runtime_error((what + QLatin1Char(' ') + path + QStringLiteral(": ") + reason).toStdString());
}

QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

QByteArray native(const QString& path)
{
    return QFile::encodeName(path);
}

int createFile(const QString& path)
{
    const int fd = ::open(native(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        failed(QStringLiteral("cannot create"), path, systemError());
    }
    return fd;
}

void writeAll(int fd, const char* data, qint64 size, const QString& path)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, std::size_t(size));
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            failed(QStringLiteral("cannot write"), path, written < 0 ? systemError() : QStringLiteral("nothing written"));
        }
        data += written;
        size -= written;
    }
}

// Syncs and closes `fd` (closed even when that fails).
void finish(int fd, const QString& path)
{
    const bool synced = ::fsync(fd) == 0;
    const QString syncError = synced ? QString() : systemError();
    if (::close(fd) != 0 && synced) {
        failed(QStringLiteral("cannot write"), path, systemError());
    }
    if (!synced) {
        failed(QStringLiteral("cannot write"), path, syncError);
    }
}

void renameSynced(const QString& from, const QString& to, const QString& folder)
{
    if (::rename(native(from).constData(), native(to).constData()) != 0) {
        failed(QStringLiteral("cannot rename"), to, systemError());
    }
    // The rename itself is only durable once the folder is.
    const int dir = ::open(native(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 || ::fsync(dir) != 0) {
        const QString reason = systemError();
        if (dir >= 0) {
            ::close(dir);
        }
        failed(QStringLiteral("cannot sync"), folder, reason);
    }
    ::close(dir);
}

// Writes `bytes` to a temporary file beside `path`, syncs it and renames it over `path`.
void writeWhole(const QString& path, const QByteArray& bytes, const QString& folder)
{
    const QString temporary = path + QStringLiteral(".tmp");
    const int fd = createFile(temporary);
    try {
        writeAll(fd, bytes.constData(), bytes.size(), temporary);
    } catch (...) {
        ::close(fd);
        QFile::remove(temporary);
        throw;
    }
    try {
        finish(fd, temporary);
        renameSynced(temporary, path, folder);
    } catch (...) {
        QFile::remove(temporary);
        throw;
    }
}

QString textOf(const Json& object, const char* key)
{
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

// Gives -1 for a missing or non-integer field. As a size this matches no file, so load() skips
// such a record.
std::int64_t integerOf(const Json& object, const char* key)
{
    auto it = object.find(key);
    return it != object.end() && it->is_number_integer() ? it->get<std::int64_t>() : -1;
}

}  // namespace

ObjectUpload::ObjectUpload(QString name, QString contentType, QString path, int fd)
    : _name(std::move(name)), _contentType(std::move(contentType)), _path(std::move(path)), _fd(fd)
{
}

ObjectUpload::~ObjectUpload()
{
    discard();
}

void ObjectUpload::append(const char* data, qint64 size)
{
    if (_fd < 0) {
        failed(QStringLiteral("cannot write"), _path, QStringLiteral("upload closed"));
    }
    writeAll(_fd, data, size, _path);
    _size += size;
}

void ObjectUpload::discard()
{
    if (_fd >= 0) {
        ::close(_fd);
        _fd = -1;
    }
    if (!_path.isEmpty()) {
        QFile::remove(_path);
        _path.clear();
    }
}

ObjectStore::ObjectStore(QString folder) : _folder(std::move(folder))
{
    if (!QDir().mkpath(_folder)) {
        failed(QStringLiteral("cannot create"), _folder, QStringLiteral("mkdir failed"));
    }
    // A folder needs the execute bit for its owner to open files inside it. This also narrows a
    // folder that existed before.
    QFile::setPermissions(_folder, ownerOnly | QFileDevice::ExeOwner);
    load();
}

QString ObjectStore::digestOf(const QString& name) const
{
    return QString::fromLatin1(QCryptographicHash::hash(name.toUtf8(), QCryptographicHash::Sha256).toHex());
}

QString ObjectStore::recordPath(const QString& name) const
{
    return _folder + QLatin1Char('/') + digestOf(name) + QStringLiteral(".json");
}

// The generation is part of the name, so a new version of an object gets its own file beside the
// old one.
QString ObjectStore::contentPath(const StoredObject& object) const
{
    return _folder + QLatin1Char('/') + digestOf(object.name) + QLatin1Char('.') + QString::number(object.generation)
           + QStringLiteral(".data");
}

void ObjectStore::load()
{
    const QDir dir(_folder);
    QSet<QString> named;
    for (const QString& entry : dir.entryList({QStringLiteral("*.json")}, QDir::Files)) {
        QFile file(dir.filePath(entry));
        if (!file.open(QIODevice::ReadOnly)) {
            failed(QStringLiteral("cannot read"), file.fileName(), file.errorString());
        }
        const QByteArray bytes = file.readAll();
        const Json record = Json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
        if (!record.is_object()) {
            continue;
        }
        StoredObject object{.name = textOf(record, "name"),
                            .contentType = textOf(record, "contentType"),
                            .size = integerOf(record, "size"),
                            .created = QDateTime::fromMSecsSinceEpoch(integerOf(record, "createdMs"), Qt::UTC),
                            .updated = QDateTime::fromMSecsSinceEpoch(integerOf(record, "updatedMs"), Qt::UTC),
                            .generation = integerOf(record, "generation")};
        // A record is only trusted when it is the one its name leads to and its content is whole.
        const QString content = contentPath(object);
        if (object.name.isEmpty() || recordPath(object.name) != file.fileName()
            || QFileInfo(content).size() != object.size || !QFileInfo::exists(content)) {
            continue;
        }
        named.insert(QFileInfo(content).fileName());
        _lastGeneration = std::max(_lastGeneration, object.generation);
        _objects[object.name.toUtf8()] = object;
    }
    for (const QString& entry : dir.entryList({QStringLiteral("*.data")}, QDir::Files)) {
        if (!named.contains(entry)) {
            QFile::remove(dir.filePath(entry));
        }
    }
    // Uploads and records a crash left unfinished.
    for (const QString& entry : dir.entryList({QStringLiteral("*.tmp")}, QDir::Files)) {
        QFile::remove(dir.filePath(entry));
    }
}

// The pointer refers to the map entry: a later put() of the same name changes what it shows, and
// remove() makes it invalid.
const StoredObject* ObjectStore::find(const QString& name) const
{
    auto it = _objects.find(name.toUtf8());
    return it == _objects.end() ? nullptr : &it->second;
}

std::unique_ptr<ObjectUpload> ObjectStore::open(const QString& name, const QString& contentType)
{
    const QString path = _folder + QStringLiteral("/upload-") + QString::number(++_lastUpload) + QStringLiteral(".tmp");
    const int fd = createFile(path);
    return std::unique_ptr<ObjectUpload>(new ObjectUpload(name, contentType, path, fd));
}

StoredObject ObjectStore::commit(ObjectUpload& upload)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const StoredObject* previous = find(upload._name);
    StoredObject object{.name = upload._name,
                        .contentType = upload._contentType,
                        .size = upload._size,
                        .created = previous ? previous->created : now,
                        .updated = now,
                        // Unique within this folder even when two writes share a millisecond.
                        .generation = std::max<std::int64_t>(_lastGeneration + 1, now.toMSecsSinceEpoch() * 1000)};
    const int fd = std::exchange(upload._fd, -1);
    if (fd < 0) {
        failed(QStringLiteral("cannot write"), upload._path, QStringLiteral("upload closed"));
    }
    finish(fd, upload._path);
    const QString content = contentPath(object);
    renameSynced(upload._path, content, _folder);
    upload._path.clear();
    const Json record = {{"name", object.name.toStdString()},
                         {"contentType", object.contentType.toStdString()},
                         {"size", object.size},
                         {"createdMs", object.created.toMSecsSinceEpoch()},
                         {"updatedMs", object.updated.toMSecsSinceEpoch()},
                         {"generation", object.generation}};
    const std::string recordText = record.dump();
    try {
        writeWhole(recordPath(object.name), QByteArray(recordText.data(), qsizetype(recordText.size())), _folder);
    } catch (...) {
        QFile::remove(content);
        throw;
    }
    if (previous) {
        QFile::remove(contentPath(*previous));
    }
    _lastGeneration = object.generation;
    _objects[object.name.toUtf8()] = object;
    return object;
}

qint64 ObjectStore::bytesUnder(const QString& prefix) const
{
    const QByteArray key = prefix.toUtf8();
    qint64 total = 0;
    for (auto it = _objects.lower_bound(key); it != _objects.end() && it->first.startsWith(key); ++it) {
        total += it->second.size;
    }
    return total;
}

bool ObjectStore::remove(const QString& name)
{
    auto it = _objects.find(name.toUtf8());
    if (it == _objects.end()) {
        return false;
    }
    const QString record = recordPath(name);
    // A record file that is already gone counts as removed. If it is still there, the exception
    // leaves the object in the map.
    if (!QFile::remove(record) && QFile::exists(record)) {
        failed(QStringLiteral("cannot remove"), record, QStringLiteral("remove failed"));
    }
    // A failure here is not reported, because without its record the content is swept at the next
    // load.
    QFile::remove(contentPath(it->second));
    _objects.erase(it);
    return true;
}

}  // namespace zembra::backend
