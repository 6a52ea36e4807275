#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <cstdint>
#include <map>
#include <memory>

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

class ObjectStore;

// An object being written: its content goes to a temporary file as it arrives, so no upload is
// held in memory. Nothing replaces the stored object until ObjectStore::commit(); an upload that
// goes away uncommitted removes its file.
class ObjectUpload {
public:
    ~ObjectUpload();
    ObjectUpload(const ObjectUpload&) = delete;
    ObjectUpload& operator=(const ObjectUpload&) = delete;

    // Writes the bytes through; throws std::runtime_error (a full disk, a file-size limit).
    void append(const char* data, qint64 size);
    void append(const QByteArray& bytes) { append(bytes.constData(), bytes.size()); }
    qint64 size() const { return _size; }
    const QString& name() const { return _name; }

private:
    friend class ObjectStore;
    ObjectUpload(QString name, QString contentType, QString path, int fd);
    // Removes the file; idempotent.
    void discard();

    QString _name;
    QString _contentType;
    QString _path;
    int _fd = -1;
    qint64 _size = 0;
};

// The objects of the storage bucket, in files of one folder. File names are digests of the
// object names, so no object name reaches the file system. An object is two files: its content
// ("<digest>.<generation>.data") and its record ("<digest>.json", naming the generation). Each
// is written to a temporary file, synced and renamed, the record last, and every write's result
// is checked: a crash or a full disk leaves either the old or the new object, never half of
// one. Content nothing names is removed at start.
class ObjectStore {
public:
    // Uses `folder`, creating it owner-only; throws std::runtime_error when it cannot be read.
    explicit ObjectStore(QString folder);

    // Keyed by the UTF-8 name, so iteration runs in the byte order listings use.
    const std::map<QByteArray, StoredObject>& objects() const { return _objects; }
    const StoredObject* find(const QString& name) const;

    // Starts writing the object `name`; throws std::runtime_error.
    std::unique_ptr<ObjectUpload> open(const QString& name, const QString& contentType);
    // Replaces or creates the object with what `upload` holds; throws std::runtime_error when it
    // cannot be written (the stored object, if any, stays as it was).
    StoredObject commit(ObjectUpload& upload);
    // The bytes of the objects whose names start with `prefix`.
    qint64 bytesUnder(const QString& prefix) const;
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
    std::int64_t _lastUpload = 0;
};

}  // namespace zembra::backend
