// A peer's file-transfer offer: its id and the name the file is stored under.
#include "app/services/session/transfer/peer_file_transfer.h"
#include "fuzz/fuzz_support.h"

#include <QList>

using namespace zembra;

namespace {

bool isLineBreakOrControl(char32_t c)
{
    // The two separators are listed by number because Unicode gives them categories of their own;
    // a newline is Other_Control, and a direction override such as U+202E is Other_Format.
    return c == 0x2028 || c == 0x2029 || QChar::category(c) == QChar::Other_Control ||
           QChar::category(c) == QChar::Other_Format;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Up to the first zero byte the id, the rest the name.
    const QByteArray bytes = fuzzBytes(data, size);
    const qsizetype split = bytes.indexOf('\0');
    // Without a zero byte the whole input is the id, and the empty name still goes through the
    // sanitizer below.
    const QString id = QString::fromUtf8(split < 0 ? bytes : bytes.left(split));
    const QString name = QString::fromUtf8(split < 0 ? QByteArray() : bytes.mid(split + 1));

    if (isValidPeerTransferId(id)) {
        ZEMBRA_FUZZ_CHECK(id.size() >= 1 && id.size() <= 100);
        for (QChar c : id) {
            ZEMBRA_FUZZ_CHECK(c.isLetterOrNumber() || c == u'_' || c == u'-');
            // isLetterOrNumber also accepts letters such as é, so this narrows the id to ASCII.
            ZEMBRA_FUZZ_CHECK(c.unicode() < 0x80);
        }
    }

    const QString stored = sanitizePeerFileName(name);
    ZEMBRA_FUZZ_CHECK(!stored.isEmpty());
    // Counted in UTF-8 bytes: 128 two-byte letters already make 256.
    ZEMBRA_FUZZ_CHECK(stored.toUtf8().size() <= 255);
    ZEMBRA_FUZZ_CHECK(!stored.startsWith(u'.'));
    ZEMBRA_FUZZ_CHECK(!stored.contains(u'/') && !stored.contains(u'\\'));
    for (char32_t c : stored.toUcs4()) {
        ZEMBRA_FUZZ_CHECK(!isLineBreakOrControl(c));
    }
    // A stored name may already fill the 255 bytes, and its numbered variants must still fit.
    for (int number : {1, 9999}) {
        ZEMBRA_FUZZ_CHECK(peerFileNameVariant(stored, number).toUtf8().size() <= 255);
    }
    return 0;
}
