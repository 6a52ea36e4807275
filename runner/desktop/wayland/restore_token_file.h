#pragma once

#include <QString>
#include <optional>

namespace zembra {

// The portal's restore token, kept so that the person is asked once per installation. Each token
// is good for one Start only, so every new one replaces the last. Owner-only (0600): it lets this
// user's programs share the screen without asking.
class RestoreTokenFile {
public:
    explicit RestoreTokenFile(QString path);

    // The receiver's own file in its data folder.
    static QString defaultPath();

    // None when there is no file or it does not hold a token (then it is reported and ignored).
    std::optional<QString> read() const;
    // False when the file could not be written; the old token stays.
    bool write(const QString& token) const;

    const QString& path() const { return _path; }

    // Longer than any token a portal hands out: the file is not a token.
    static constexpr qsizetype maxTokenLength = 512;

private:
    QString _path;
};

}  // namespace zembra
