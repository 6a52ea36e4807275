#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <cstdint>
#include <map>

namespace zembra::backend {

struct StoredObject {
    QString name;
    QString contentType;
    qint64 size = 0;
    QDateTime created;
    QDateTime updated;
    // Changes with every write; names the content file.
    std::int64_t generation = 0;
};

// The objects of the storage bucket, in files of one folder. File names are digests of the
// object names, so no object name reaches the file system. An object is two files: its content
// ("<digest>.<generation>.data") and its record ("<digest>.json", naming the generation). Each
// is written to a temporary file and renamed, the record last: a crash leaves either the old
// or the new object, never half of one. Content nothing names is removed at start.
class ObjectStore {
public:
    // Uses `folder`, creating it owner-only; throws std::runtime_error when it cannot be read.
    explicit ObjectStore(QString folder);

    // Keyed by the UTF-8 name, so iteration runs in the byte order listings use.
    const std::map<QByteArray, StoredObject>& objects() const { return _objects; }
    const StoredObject* find(const QString& name) const;

    // Replaces or creates the object; throws std::runtime_error when it cannot be written.
    StoredObject put(const QString& name, const QString& contentType, const QByteArray& content);
    // False when there was no such object.
    bool remove(const QString& name);

    // The file holding the object's content.
    QString contentPath(const StoredObject& object) const;

private:
    QString digestOf(const QString& name) const;
    QString recordPath(const QString& name) const;
    void load();

    QString _folder;
    std::map<QByteArray, StoredObject> _objects;
    std::int64_t _lastGeneration = 0;
};

}  // namespace zembra::backend
