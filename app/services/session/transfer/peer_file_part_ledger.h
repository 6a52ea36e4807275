#pragma once

#include <QString>
#include <QStringList>

namespace zembra {

// The part files being written, listed in a small file of their own: a run that ends without
// its clean-up (killed, crashed, power lost) leaves a hidden part file in a folder only the person
// knew, and the next start deletes it from this list.
class PeerFilePartLedger {
public:
    // Under the user's data folder when `path` is empty.
    explicit PeerFilePartLedger(QString path = {});

    void add(const QString& partPath);
    void remove(const QString& partPath);
    // Deletes every listed file that is still a part file of ours (a regular file with a part
    // file's name, never a link), then forgets them all.
    void sweep();

private:
    QStringList _read() const;
    void _write(const QStringList& parts) const;

    QString _path;
};

}  // namespace zembra
