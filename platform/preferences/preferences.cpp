/*
 * Stores typed values in one JSON object that is read from disk for each call and rewritten whole
 * for each change. Getters share one checked read that separates an absent key from a value of the
 * wrong kind. Setters and removal share one store step that loads, edits a single key and replaces
 * the file. No state but the path is kept between calls.
 */
#include "platform/preferences/preferences.h"

#include "platform/errors/errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace zembra {

namespace {

// The pointer leads into `all`, so it is valid only while that object lives unchanged.
const Json* valueOf(const Json& all, const QString& key)
{
    return json::member(all, key.toStdString());
}

FormatError wrongType(const QString& key, const char* expected)
{
    return FormatError(QStringLiteral("preference \"%1\" is not %2").arg(key, QLatin1String(expected)));
}

}  // namespace

Preferences& Preferences::instance()
{
    static Preferences store(
        QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/zembra/preferences.json"));
    return store;
}

Preferences::Preferences(QString filePath) : _filePath(std::move(filePath)) {}

// Read on every call: another process (or a test) may have changed the file.
Json Preferences::load() const
{
    QFile file(_filePath);
    if (!file.open(QIODevice::ReadOnly)) {
        return Json::object();
    }
    try {
        Json all = json::parse(file.readAll());
        return all.is_object() ? all : Json::object();
    } catch (const FormatError&) {
        // Text that does not parse counts as having no preferences, so getters return nullopt;
        // FormatError is left to mean a value of the wrong kind.
        return Json::object();
    }
}

void Preferences::store(const QString& key, Json value)
{
    Json all = load();
    // Null stands for removal, so a stored key never holds a null through this path.
    if (value.is_null()) {
        all.erase(key.toStdString());
    } else {
        all[key.toStdString()] = std::move(value);
    }
    QDir().mkpath(QFileInfo(_filePath).absolutePath());
    // QSaveFile writes to a temporary file and replaces the target only in commit(), so a failure
    // at any step leaves the previous preferences in place.
    QSaveFile file(_filePath);
    if (!file.open(QIODevice::WriteOnly) || file.write(json::toBytes(all)) < 0 || !file.commit()) {
        throw StateError(QStringLiteral("Impossibile salvare le preferenze."));
    }
}

template <typename T, typename IsKind>
std::optional<T> Preferences::read(const QString& key, IsKind isKind, const char* kindName) const
{
    const Json all = load();
    const Json* value = valueOf(all, key);
    if (!value) {
        return std::nullopt;
    }
    // Checked before get<T>(), which converts between number kinds silently: 2.7 read as an
    // integer would come back as 2.
    if (!isKind(*value)) {
        throw wrongType(key, kindName);
    }
    return value->get<T>();
}

// 9223372036854775807 is returned as it is, while 9223372036854775808 throws FormatError instead
// of wrapping to a negative number.
std::optional<std::int64_t> Preferences::getInt(const QString& key) const
{
    // Unsigned beyond int64 is not an integer this store ever wrote.
    return read<std::int64_t>(
        key, [](const Json& v) { return v.is_number_integer() && !(v.is_number_unsigned() && v.get<std::uint64_t>() > INT64_MAX); },
        "an integer");
}

std::optional<QString> Preferences::getString(const QString& key) const
{
    auto text = read<std::string>(key, [](const Json& v) { return v.is_string(); }, "a text");
    return text ? std::optional<QString>(QString::fromStdString(*text)) : std::nullopt;
}

std::optional<bool> Preferences::getBool(const QString& key) const
{
    return read<bool>(key, [](const Json& v) { return v.is_boolean(); }, "a flag");
}

std::optional<double> Preferences::getDouble(const QString& key) const
{
    // An integer is refused too: a key holding 3 throws here, although it would convert to a
    // double.
    return read<double>(key, [](const Json& v) { return v.is_number_float(); }, "a fraction");
}

bool Preferences::contains(const QString& key) const
{
    // Looks at presence only, so a getter of another type can still throw for a key reported here.
    return valueOf(load(), key) != nullptr;
}

void Preferences::setInt(const QString& key, std::int64_t value) { store(key, value); }
void Preferences::setString(const QString& key, const QString& value) { store(key, value.toStdString()); }
void Preferences::setBool(const QString& key, bool value) { store(key, value); }
void Preferences::setDouble(const QString& key, double value) { store(key, value); }
void Preferences::remove(const QString& key) { store(key, nullptr); }

}  // namespace zembra
