/*
 * Keeps stored objects as pairs of files in one folder, with a map in memory that answers lookups
 * without touching the disk. The constructor fills the map from the record files and sweeps out
 * content that no accepted record names. After that, put() and remove() change the disk first and
 * the map last, so a failure that throws leaves the map as it was. The record file decides whether
 * an object exists: put() writes it after the content, and remove() deletes it before the content.
 */
#include "backend/object_store.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSet>
#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace zembra::backend {

namespace {

using Json = nlohmann::ordered_json;

constexpr auto ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

// Builds messages of the form "cannot write <path>: <reason>".
[[noreturn]] void failed(const QString& what, const QString& path, const QString& reason)
{
    throw std::runtime_error((what + QLatin1Char(' ') + path + QStringLiteral(": ") + reason).toStdString());
}

// QSaveFile writes to a temporary file and renames it in commit(). When this throws earlier, the
// temporary file is discarded and an existing file at the path keeps its content.
void writeWhole(const QString& path, const QByteArray& bytes)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        failed(QStringLiteral("cannot write"), path, file.errorString());
    }
    // Set before any content is written, so the bytes go into a file that already has the narrow
    // permissions.
    file.setPermissions(ownerOnly);
    if (file.write(bytes) != bytes.size() || !file.commit()) {
        failed(QStringLiteral("cannot write"), path, file.errorString());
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
        // Parses without exceptions: broken JSON yields a value that is not an object, and the
        // record is skipped instead of stopping the start.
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
        // QFileInfo reports size 0 for a missing file, so the size test alone would accept a
        // record of an empty object whose content is gone. Hence the separate test for existence.
        if (object.name.isEmpty() || recordPath(object.name) != file.fileName()
            || QFileInfo(content).size() != object.size || !QFileInfo::exists(content)) {
            continue;
        }
        named.insert(QFileInfo(content).fileName());
        // Carried over so that put() hands out higher generations than those on disk, even if the
        // clock has been set back.
        _lastGeneration = std::max(_lastGeneration, object.generation);
        _objects[object.name.toUtf8()] = object;
    }
    // Removes what an interrupted put() or remove() leaves behind, and the content of records
    // skipped above.
    for (const QString& entry : dir.entryList({QStringLiteral("*.data")}, QDir::Files)) {
        if (!named.contains(entry)) {
            QFile::remove(dir.filePath(entry));
        }
    }
}

// The pointer refers to the map entry: a later put() of the same name changes what it shows, and
// remove() makes it invalid.
const StoredObject* ObjectStore::find(const QString& name) const
{
    auto it = _objects.find(name.toUtf8());
    return it == _objects.end() ? nullptr : &it->second;
}

StoredObject ObjectStore::put(const QString& name, const QString& contentType, const QByteArray& content)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const StoredObject* previous = find(name);
    // The generation is normally the time in ms times 1000: at 1700000000000 ms it is
    // 1700000000000000, and a second write in that millisecond gets 1700000000000001.
    StoredObject object{.name = name,
                        .contentType = contentType,
                        .size = content.size(),
                        .created = previous ? previous->created : now,
                        .updated = now,
                        // Unique within this folder even when two writes share a millisecond.
                        .generation = std::max<std::int64_t>(_lastGeneration + 1, now.toMSecsSinceEpoch() * 1000)};
    // Goes to a new file name, so the previous content stays readable until the new record is in
    // place.
    writeWhole(contentPath(object), content);
    const Json record = {{"name", name.toStdString()},
                         {"contentType", contentType.toStdString()},
                         {"size", object.size},
                         {"createdMs", object.created.toMSecsSinceEpoch()},
                         {"updatedMs", object.updated.toMSecsSinceEpoch()},
                         {"generation", object.generation}};
    const std::string recordText = record.dump();
    try {
        writeWhole(recordPath(name), QByteArray(recordText.data(), qsizetype(recordText.size())));
    } catch (...) {
        // The previous record is still on disk and names the previous content, so dropping the new
        // content restores the old state.
        QFile::remove(contentPath(object));
        throw;
    }
    // Must come before the map is updated: previous points at the entry that the assignment below
    // overwrites, and would then name the new file.
    if (previous) {
        QFile::remove(contentPath(*previous));
    }
    _lastGeneration = object.generation;
    _objects[name.toUtf8()] = object;
    return object;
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
