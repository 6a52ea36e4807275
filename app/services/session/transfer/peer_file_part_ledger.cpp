#include "app/services/session/transfer/peer_file_part_ledger.h"

#include "app/services/diagnostics/zembra_diagnostics.h"
#include "app/services/session/transfer/peer_file_transfer.h"
#include "platform/json/json_read.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace zembra {

namespace {

const QString kTag = QStringLiteral("file-transfer");
const QString kPartSuffix = QStringLiteral(".zembra-part");

bool isPartFileName(const QString& name)
{
    return name.startsWith(u'.') && name.endsWith(kPartSuffix) &&
           isValidPeerTransferId(name.mid(1, name.size() - 1 - kPartSuffix.size()));
}

}  // namespace

PeerFilePartLedger::PeerFilePartLedger(QString path) : _path(std::move(path))
{
    if (_path.isEmpty()) {
        _path = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/zembra/part-files.json");
    }
}

void PeerFilePartLedger::add(const QString& partPath)
{
    QStringList parts = _read();
    parts.removeAll(partPath);
    parts.push_back(partPath);
    _write(parts);
}

void PeerFilePartLedger::remove(const QString& partPath)
{
    QStringList parts = _read();
    if (parts.removeAll(partPath) > 0) {
        _write(parts);
    }
}

void PeerFilePartLedger::sweep()
{
    const QStringList parts = _read();
    if (parts.isEmpty()) {
        return;
    }
    for (const QString& part : parts) {
        const QFileInfo info(part);
        if (isPartFileName(info.fileName()) && info.isFile() && !info.isSymLink() && QFile::remove(part)) {
            ZembraDiagnostics::log(kTag, QStringLiteral("part file of an interrupted transfer deleted"));
        }
    }
    _write({});
}

QStringList PeerFilePartLedger::_read() const
{
    QFile file(_path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    QStringList parts;
    try {
        const Json list = json::parse(file.readAll());
        for (const Json& entry : list.is_array() ? list : Json::array()) {
            if (entry.is_string()) {
                parts.push_back(QString::fromStdString(entry.get<std::string>()));
            }
        }
    } catch (const std::exception&) {
        // A damaged list names nothing: deleting by a guess would be worse than a file left.
    }
    return parts;
}

void PeerFilePartLedger::_write(const QStringList& parts) const
{
    Json list = Json::array();
    for (const QString& part : parts) {
        list.push_back(part.toStdString());
    }
    QDir().mkpath(QFileInfo(_path).absolutePath());
    QSaveFile file(_path);
    if (!file.open(QIODevice::WriteOnly) || file.write(json::toBytes(list)) < 0 || !file.commit()) {
        ZembraDiagnostics::log(kTag, QStringLiteral("part file list not saved: ") + file.errorString());
    }
}

}  // namespace zembra
