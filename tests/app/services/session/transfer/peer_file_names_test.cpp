#include "app/services/session/transfer/peer_file_transfer.h"

#include <gtest/gtest.h>

using zembra::FileTransferPhase;
using zembra::FileTransferProgress;
using zembra::isValidPeerTransferId;
using zembra::peerFileNameVariant;
using zembra::sanitizePeerFileName;

namespace {

QString repeated(const QString& part, int times)
{
    return part.repeated(times);
}

}  // namespace

TEST(SanitizePeerFileName, KeepsOnlyASafePlainName)
{
    struct Case {
        QString given;
        QString expected;
    };
    const Case cases[] = {
        {QStringLiteral("..\\dir\\a:b?.txt  ."), QStringLiteral("a_b_.txt")},
        {QStringLiteral(". . .."), QStringLiteral("file")},
        {QString(), QStringLiteral("file")},
        {QStringLiteral("a/.."), QStringLiteral("file")},
        {QStringLiteral("dir/"), QStringLiteral("file")},
        {QStringLiteral("/etc/passwd"), QStringLiteral("passwd")},
        {QStringLiteral("C:\\Users\\anna\\report.pdf"), QStringLiteral("report.pdf")},
        {QStringLiteral("a<b>c|d*e\"f"), QStringLiteral("a_b_c_d_e_f")},
        {QStringLiteral("tab\tname\n.txt"), QStringLiteral("tab_name_.txt")},
        {QString::fromUtf8("nul\0byte.txt", 12), QStringLiteral("nul_byte.txt")},
        {QStringLiteral("del\u007F.txt"), QStringLiteral("del_.txt")},
        {QStringLiteral("\u0085next.txt"), QStringLiteral("_next.txt")},
        // A right-to-left override would make "invoice" + U+202E + "txt.exe" read as "invoiceexe.txt".
        {QStringLiteral("invoice\u202Etxt.exe"), QStringLiteral("invoicetxt.exe")},
        {QStringLiteral("zero\u200Bwidth\uFEFF.txt"), QStringLiteral("zerowidth.txt")},
        {QStringLiteral("\u202E\u2066"), QStringLiteral("file")},
        {QStringLiteral("résumé 2024.pdf"), QStringLiteral("résumé 2024.pdf")},
        {QStringLiteral(".profile"), QStringLiteral("_profile")},
        {QStringLiteral("dir/.bashrc"), QStringLiteral("_bashrc")},
        {QStringLiteral("..hidden.txt"), QStringLiteral("_.hidden.txt")},
        {QStringLiteral("line\u2028para\u2029.txt"), QStringLiteral("line_para_.txt")},
        // Capped at 255 bytes of UTF-8, keeping the extension and whole characters.
        {repeated(QStringLiteral("a"), 300) + QStringLiteral(".pdf"), repeated(QStringLiteral("a"), 251) + QStringLiteral(".pdf")},
        {repeated(QStringLiteral("a"), 300), repeated(QStringLiteral("a"), 255)},
        {repeated(QStringLiteral("é"), 200) + QStringLiteral(".txt"), repeated(QStringLiteral("é"), 125) + QStringLiteral(".txt")},
        {repeated(QStringLiteral("😀"), 70), repeated(QStringLiteral("😀"), 63)},
        {repeated(QStringLiteral("a"), 250) + QStringLiteral("     .") + repeated(QStringLiteral("b"), 300),
         repeated(QStringLiteral("a"), 250)},
    };
    for (const Case& c : cases) {
        const QString cleaned = sanitizePeerFileName(c.given);
        EXPECT_EQ(cleaned, c.expected) << c.given.left(40).toStdString();
        EXPECT_LE(cleaned.toUtf8().size(), 255);
    }
}

TEST(PeerTransferId, TheWholeTextMustBeAPlainId)
{
    EXPECT_TRUE(isValidPeerTransferId(QStringLiteral("a")));
    EXPECT_TRUE(isValidPeerTransferId(QStringLiteral("Ab_9-z")));
    EXPECT_TRUE(isValidPeerTransferId(QString(100, u'x')));
    // A line break would end up in the part file's name.
    for (const QString& id : {QString(), QString(101, u'x'), QStringLiteral("abc\n"), QStringLiteral("\nabc"),
                              QStringLiteral("ab\ncd"), QStringLiteral("abc\r\n"), QStringLiteral("a/b"),
                              QStringLiteral("a.b"), QStringLiteral(" abc")}) {
        EXPECT_FALSE(isValidPeerTransferId(id)) << id.toStdString();
    }
}

TEST(PeerFileNameVariant, NumbersTheStemAndStaysWithinAFileName)
{
    struct Case {
        QString name;
        int number;
        QString expected;
    };
    const QString longStem = repeated(QStringLiteral("a"), 251);
    const Case cases[] = {
        {QStringLiteral("report.pdf"), 0, QStringLiteral("report.pdf")},
        {QStringLiteral("report.pdf"), 2, QStringLiteral("report (2).pdf")},
        {QStringLiteral("archive.tar.gz"), 1, QStringLiteral("archive.tar (1).gz")},
        {QStringLiteral(".profile"), 1, QStringLiteral(".profile (1)")},
        {QStringLiteral("README"), 9999, QStringLiteral("README (9999)")},
        {longStem + QStringLiteral(".pdf"), 12, repeated(QStringLiteral("a"), 246) + QStringLiteral(" (12).pdf")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(peerFileNameVariant(c.name, c.number), c.expected) << c.name.left(40).toStdString();
    }
}

TEST(FileTransferProgress, FractionIsClampedAndFullForEmptyFiles)
{
    const auto fraction = [](qint64 done, qint64 size) {
        return FileTransferProgress{.name = QStringLiteral("a"), .transferredBytes = done, .sizeBytes = size,
                                    .phase = FileTransferPhase::transferring, .outgoing = true}
            .fraction();
    };
    EXPECT_DOUBLE_EQ(fraction(0, 0), 1.0);
    EXPECT_DOUBLE_EQ(fraction(5, 10), 0.5);
    EXPECT_DOUBLE_EQ(fraction(20, 10), 1.0);
    EXPECT_DOUBLE_EQ(fraction(-1, 10), 0.0);
}
