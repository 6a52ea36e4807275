#pragma once

// CPU time of a process's threads, read from /proc.

#include <QDir>
#include <QFile>
#include <QString>
#include <map>
#include <unistd.h>

namespace zembra::bench {

// CPU seconds (user and system) per thread name of process `pid` ("self": this one); threads a
// thread starts inherit its name.
inline std::map<QString, double> threadCpuSeconds(const QString& pid = QStringLiteral("self"))
{
    std::map<QString, double> seconds;
    const double tick = double(sysconf(_SC_CLK_TCK));
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString& task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(tasks + QLatin1Char('/') + task + QStringLiteral("/stat"));
        if (!stat.open(QIODevice::ReadOnly)) {
            continue;
        }
        const QByteArray line = stat.readAll();
        const qsizetype open = line.indexOf('(');
        const qsizetype close = line.lastIndexOf(')');
        const QList<QByteArray> fields = line.mid(close + 2).split(' ');
        if (open < 0 || close < 0 || fields.size() < 13) {
            continue;
        }
        // After the name: state is field 3 of stat, utime 14, stime 15.
        seconds[QString::fromLatin1(line.mid(open + 1, close - open - 1))] +=
            (fields[11].toDouble() + fields[12].toDouble()) / tick;
    }
    return seconds;
}

}  // namespace zembra::bench
