#pragma once

#include "platform/json/json_read.h"

#include <QString>
#include <optional>

namespace zembra {

// Typed key-value preferences in one JSON file under the XDG config folder, so a value keeps
// its type across processes (an integer stays an integer, a text stays a text).
class Preferences {
public:
    // The process-wide store at `$XDG_CONFIG_HOME/zembra/preferences.json`.
    static Preferences& instance();

    explicit Preferences(QString filePath);

    // Typed reads: nullopt when the key is absent; FormatError when it holds another type.
    std::optional<std::int64_t> getInt(const QString& key) const;
    std::optional<QString> getString(const QString& key) const;
    std::optional<bool> getBool(const QString& key) const;
    std::optional<double> getDouble(const QString& key) const;
    bool contains(const QString& key) const;

    // Writes go to disk at once (atomically); a failed write throws StateError.
    void setInt(const QString& key, std::int64_t value);
    void setString(const QString& key, const QString& value);
    void setBool(const QString& key, bool value);
    void setDouble(const QString& key, double value);
    void remove(const QString& key);

    QString filePath() const { return _filePath; }

private:
    Json load() const;
    template <typename T, typename IsKind>
    std::optional<T> read(const QString& key, IsKind isKind, const char* kindName) const;
    void store(const QString& key, Json value);

    QString _filePath;
};

}  // namespace zembra
