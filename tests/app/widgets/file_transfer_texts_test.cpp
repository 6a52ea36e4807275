#include "app/widgets/file_transfer_texts.h"

#include <gtest/gtest.h>

using namespace zembra;

TEST(FileTransferTexts, FileSizesInBinaryUnits)
{
    const std::pair<qint64, const char*> cases[] = {
        {0, "0 B"},           {1023, "1023 B"},           {1024, "1.0 KB"},          {1536, "1.5 KB"},
        {1048575, "1024.0 KB"}, {1048576, "1.0 MB"}, {536870912, "512.0 MB"},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(formatFileSize(bytes), QString::fromUtf8(text)) << bytes;
    }
}

TEST(FileTransferTexts, ProgressWordsAndPercentages)
{
    EXPECT_EQ(fileTransferPhaseWord(FileTransferPhase::waitingForApproval, true), "Invio file in attesa");
    EXPECT_EQ(fileTransferPhaseWord(FileTransferPhase::waitingForApproval, false), "Richiesta file in attesa");
    EXPECT_EQ(fileTransferPhaseWord(FileTransferPhase::transferring, true), "Invio file");
    EXPECT_EQ(fileTransferPhaseWord(FileTransferPhase::transferring, false), "Ricezione file");
    EXPECT_EQ(fileTransferPhaseWord(FileTransferPhase::completed, true), "File inviato");
    EXPECT_EQ(fileTransferPhaseWord(FileTransferPhase::completed, false), "File ricevuto");
    EXPECT_EQ(fileTransferPhaseWord(FileTransferPhase::failed, true), "Invio non riuscito");
    EXPECT_EQ(fileTransferPhaseWord(FileTransferPhase::failed, false), "Ricezione non riuscita");
    EXPECT_EQ(fileTransferPercentText(0.0), "0%");
    EXPECT_EQ(fileTransferPercentText(0.125), "13%");  // halves away from zero
    EXPECT_EQ(fileTransferPercentText(0.994), "99%");
    EXPECT_EQ(fileTransferPercentText(1.0), "100%");
}
