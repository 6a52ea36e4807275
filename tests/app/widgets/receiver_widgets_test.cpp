/*
 * Checks three small receiver widgets by constructing them directly and reading back their text,
 * colours and progress values. The chip is also rendered to an image, so that its dot can be
 * checked as pixels. No backend or channel takes part: a widget shows what its constructor or
 * setter was given. The last test draws them together into one picture, and runs only when the
 * environment names a folder.
 */
#include "app/widgets/connected_panel.h"
#include "app/widgets/file_transfer_status_row.h"
#include "app/widgets/status_chip.h"

#include <QImage>
#include <QProgressBar>
#include <QVBoxLayout>
#include <gtest/gtest.h>

using namespace zembra;

TEST(StatusChipTest, LabelsAndColoursPerState)
{
    // Colour alone does not separate the states: idle and closed share one, and so do reconnecting
    // and failed, so the label has to tell them apart.
    const std::tuple<RemoteSessionState, const char*, QRgb> cases[] = {
        {RemoteSessionState::idle, "Offline", 0xFF647386},
        {RemoteSessionState::connecting, "Online / in attesa", 0xFF00B8D4},
        {RemoteSessionState::connected, "Connesso", 0xFF2E7D32},
        {RemoteSessionState::reconnecting, "Riconnessione…", 0xFFEF6C00},
        {RemoteSessionState::failed, "Errore", 0xFFEF6C00},
        {RemoteSessionState::closed, "Sessione chiusa", 0xFF647386},
    };
    for (const auto& [state, label, colour] : cases) {
        StatusChip chip(state);
        chip.resize(chip.sizeHint());
        EXPECT_EQ(StatusChip::label(state), QString::fromUtf8(label));
        EXPECT_EQ(StatusChip::colour(state).rgba(), colour);
        // The dot is drawn in the state's colour: the most common strong pixel besides the tint.
        const QImage image = chip.grab().toImage().convertToFormat(QImage::Format_ARGB32);
        // Reads one pixel at x = 17, halfway down, which must lie inside the dot. The coordinates
        // are image pixels, so they fit a scale factor of 1. The OR sets full alpha, leaving red,
        // green and blue to decide.
        EXPECT_EQ(image.pixel(12 + 5, image.height() / 2) | 0xFF000000, colour) << label;
    }
}

TEST(ConnectedPanelTest, TextPerVariant)
{
    EXPECT_EQ(ConnectedPanel({}).text(),
              "Sessione attiva. Il tecnico vede il tuo schermo e può controllarlo. Nessun codice richiesto.");
    EXPECT_EQ(ConnectedPanel({.mobile = true, .touchAuthorized = true}).text(),
              "Sessione attiva. Il dispositivo ha autorizzato i tocchi remoti per questa sessione.");
    // touchAuthorized is left at its default, which counts as not authorized.
    EXPECT_EQ(ConnectedPanel({.mobile = true}).text(),
              "Sessione attiva in sola visualizzazione. Il controllo touch non è autorizzato: il tecnico non può "
              "controllare il telefono.");
}

TEST(FileTransferStatusRowTest, BarAndPercentagePerPhase)
{
    // One row goes through all the phases below, so each step also shows that the earlier state is
    // replaced.
    FileTransferStatusRow row;
    row.resize(400, 40);
    row.setProgress({.name = "relazione.pdf", .transferredBytes = 0, .sizeBytes = 10,
                     .phase = FileTransferPhase::waitingForApproval, .outgoing = false});
    EXPECT_EQ(row.labelText(), "Richiesta file in attesa: relazione.pdf");
    EXPECT_EQ(row.bar()->maximum(), 0);  // indeterminate

    row.setProgress({.name = "relazione.pdf", .transferredBytes = 5, .sizeBytes = 10,
                     .phase = FileTransferPhase::transferring, .outgoing = true});
    EXPECT_EQ(row.labelText(), "Invio file: relazione.pdf");
    EXPECT_EQ(row.percentText(), "50%");
    EXPECT_EQ(row.bar()->value(), row.bar()->maximum() / 2);

    // An empty file is done: a full bar and 100 per cent.
    row.setProgress({.name = "vuoto.txt", .phase = FileTransferPhase::completed});
    // Neither byte count is set, so there is no ratio to work from and the completed phase
    // decides.
    EXPECT_EQ(row.percentText(), "100%");
    EXPECT_EQ(row.bar()->value(), row.bar()->maximum());

    // A failure empties the bar beside its last percentage.
    row.setProgress({.name = "grande.iso", .transferredBytes = 3, .sizeBytes = 4, .phase = FileTransferPhase::failed});
    // outgoing is not set, which gives the receiving wording; 3 of 4 bytes give the 75% below.
    EXPECT_EQ(row.labelText(), "Ricezione non riuscita: grande.iso");
    EXPECT_EQ(row.bar()->value(), 0);
    EXPECT_EQ(row.percentText(), "75%");
}

TEST(ReceiverWidgetsLook, RendersForInspection)
{
    // Rendered to a file when asked, for a person to look at; nothing is compared.
    const QByteArray folder = qgetenv("ZEMBRA_SCREENSHOT_DIR");
    if (folder.isEmpty()) {
        GTEST_SKIP() << "set ZEMBRA_SCREENSHOT_DIR to render";
    }
    QWidget page;
    QPalette palette = page.palette();
    palette.setColor(QPalette::Window, Qt::white);
    page.setPalette(palette);
    page.setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(&page);
    for (auto state : {RemoteSessionState::idle, RemoteSessionState::connecting, RemoteSessionState::connected,
                       RemoteSessionState::reconnecting, RemoteSessionState::failed, RemoteSessionState::closed}) {
        // Aligned left, a chip keeps its own width instead of being stretched across the page.
        layout->addWidget(new StatusChip(state), 0, Qt::AlignLeft);
    }
    layout->addWidget(new ConnectedPanel({}));
    layout->addWidget(new ConnectedPanel({.mobile = true}));
    auto* row = new FileTransferStatusRow;
    row->setProgress({.name = "relazione trimestrale.pdf", .transferredBytes = 42, .sizeBytes = 100,
                      .phase = FileTransferPhase::transferring});
    // The layout makes page the parent of the row, so the row is deleted with it.
    layout->addWidget(row);
    layout->addStretch();
    page.resize(640, 520);
    page.show();
    page.grab().save(QString::fromUtf8(folder) + "/receiver_widgets.png");
}
