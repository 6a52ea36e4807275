#include "app/services/session/transfer/peer_file_transfer.h"

#include <QRegularExpression>

#include <algorithm>

namespace zembra {

namespace {

// The longest file name the usual file systems store.
constexpr qsizetype kMaxNameBytes = 255;

bool isReplacedCharacter(char32_t c)
{
    switch (c) {
    case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*':
        return true;
    // Line and paragraph separators break a name shown on its own line like any other line break.
    case 0x2028: case 0x2029:
        return true;
    default:
        return QChar::category(c) == QChar::Other_Control;
    }
}

// Format characters (bidirectional overrides, zero-width marks) make a name read differently
// from what it is, so they are dropped.
bool isDroppedCharacter(char32_t c)
{
    return QChar::category(c) == QChar::Other_Format;
}

void trimTrailingDotsAndBlanks(QString& name)
{
    qsizetype end = name.size();
    while (end > 0 && (name[end - 1] == u'.' || name[end - 1] == u' ')) {
        --end;
    }
    name.truncate(end);
}

qsizetype utf8Bytes(QStringView text)
{
    return text.toUtf8().size();
}

// The longest start of `text` within `maxBytes` of UTF-8, never splitting a character.
QString leadingWithinBytes(const QString& text, qsizetype maxBytes)
{
    QString result;
    qsizetype bytes = 0;
    for (char32_t c : text.toUcs4()) {
        const qsizetype width = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
        if (bytes + width > maxBytes) {
            break;
        }
        bytes += width;
        result.append(QString::fromUcs4(&c, 1));
    }
    return result;
}

struct NameParts {
    QString stem;
    QString extension;
};

// Splits at the last dot unless it is the first character (".profile" has no extension).
NameParts splitName(const QString& name)
{
    const qsizetype dot = name.lastIndexOf(u'.');
    if (dot <= 0) {
        return {name, {}};
    }
    return {name.left(dot), name.mid(dot)};
}

// Shortens the stem so that stem + extension fit a file name; an extension too long to leave
// room for a stem is cut with the rest.
QString fitName(const QString& stem, const QString& extension)
{
    const qsizetype extensionBytes = utf8Bytes(extension);
    if (utf8Bytes(stem) + extensionBytes <= kMaxNameBytes) {
        return stem + extension;
    }
    if (extensionBytes < kMaxNameBytes) {
        const QString shortStem = leadingWithinBytes(stem, kMaxNameBytes - extensionBytes);
        if (!shortStem.isEmpty()) {
            return shortStem + extension;
        }
    }
    return leadingWithinBytes(stem + extension, kMaxNameBytes);
}

}  // namespace

double FileTransferProgress::fraction() const
{
    if (sizeBytes == 0) {
        return 1.0;
    }
    return std::clamp(static_cast<double>(transferredBytes) / static_cast<double>(sizeBytes), 0.0, 1.0);
}

QString cleanFileName(const QString& name)
{
    QString flat = name;
    flat.replace(u'\\', u'/');
    return cleanWholeFileName(flat.mid(flat.lastIndexOf(u'/') + 1));
}

QString cleanWholeFileName(const QString& name)
{
    QString cleaned;
    for (char32_t c : name.toUcs4()) {
        if (isDroppedCharacter(c)) {
            continue;
        }
        if (isReplacedCharacter(c)) {
            cleaned.append(u'_');
        } else {
            cleaned.append(QString::fromUcs4(&c, 1));
        }
    }
    trimTrailingDotsAndBlanks(cleaned);

    if (utf8Bytes(cleaned) > kMaxNameBytes) {
        const NameParts parts = splitName(cleaned);
        cleaned = fitName(parts.stem, parts.extension);
        trimTrailingDotsAndBlanks(cleaned);
    }
    if (cleaned.isEmpty() || cleaned == u"." || cleaned == u"..") {
        return QStringLiteral("file");
    }
    return cleaned;
}

QString sanitizePeerFileName(const QString& name)
{
    QString cleaned = cleanFileName(name);
    if (cleaned.startsWith(u'.')) {
        cleaned[0] = u'_';
    }
    return cleaned;
}

QString peerFileNameVariant(const QString& name, int number)
{
    if (number == 0) {
        return name;
    }
    const NameParts parts = splitName(name);
    const QString suffix = QStringLiteral(" (%1)").arg(number);
    const qsizetype room = kMaxNameBytes - utf8Bytes(suffix) - utf8Bytes(parts.extension);
    if (room <= 0) {
        return leadingWithinBytes(name, kMaxNameBytes - utf8Bytes(suffix)) + suffix;
    }
    return leadingWithinBytes(parts.stem, room) + suffix + parts.extension;
}

bool isValidPeerTransferId(const QString& id)
{
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9_-]{1,100}")));
    return pattern.match(id).hasMatch();
}

}  // namespace zembra
