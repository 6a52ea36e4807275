#include "app/screens/operator/operator_screen.h"

#include "app/services/session/viewer/remote_control_viewer.h"
#include "app/theme/zembra_theme.h"
#include "app/widgets/busy_spinner.h"
#include "app/widgets/dialog_result.h"
#include "app/widgets/zembra_icons.h"
#include "platform/errors/errors.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <qcoro6/qcoro/qcoroasyncgenerator.h>

namespace zembra {

namespace {

QLabel* plainLabel(const QString& text)
{
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

// A tool dialog that deletes itself when closed: its title, large, and what it does; the caller
// adds the rest to the returned layout.
QVBoxLayout* toolDialogHead(QDialog* dialog, const QString& objectName, const QString& titleText, const QString& description)
{
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    ZembraThemeScope::follow(dialog);
    dialog->setObjectName(objectName);
    dialog->setWindowTitle(titleText);
    auto* layout = new QVBoxLayout(dialog);
    auto* title = plainLabel(titleText);
    QFont titleFont = title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.3);
    title->setFont(titleFont);
    layout->addWidget(title);
    layout->addWidget(plainLabel(description));
    layout->addSpacing(12);
    return layout;
}

// The output area of the tool dialogs: selectable plain text.
QLabel* resultLabel(const QString& text, bool monospaced)
{
    auto* label = plainLabel(text);
    label->setObjectName(QStringLiteral("result"));
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    if (monospaced) {
        QFont font(QStringLiteral("Consolas"), 12);
        font.setStyleHint(QFont::Monospace);
        label->setFont(font);
    }
    return label;
}

// A file read in blocks as the transfer asks for them.
PeerFileByteStream readFileBlocks(std::shared_ptr<QFile> file)
{
    // One transfer chunk's worth a read keeps memory flat for files up to the 512 MiB limit.
    constexpr qint64 blockBytes = 256 * 1024;
    while (!file->atEnd()) {
        QByteArray block = file->read(blockBytes);
        if (block.isEmpty()) {
            throw StateError(QStringLiteral("Impossibile leggere il file."));
        }
        co_yield block;
    }
}

QString powerShellResultText(const RemotePowerShellResult& result)
{
    QStringList parts{QStringLiteral("Exit code: ") + QString::number(result.exitCode)};
    if (result.timedOut) {
        parts << QStringLiteral("Comando terminato per timeout.");
    }
    if (!result.standardOutput.isEmpty()) {
        parts << result.standardOutput;
    }
    if (!result.standardError.isEmpty()) {
        parts << QStringLiteral("ERRORE:\n") + result.standardError;
    }
    return parts.join(QStringLiteral("\n\n"));
}

// "Chiudi", which always closes, beside the dialog's filled action button, returned.
QPushButton* addCloseAndAction(QVBoxLayout* layout, QDialog* dialog, const QString& action, ZembraIcons::Symbol symbol)
{
    auto* buttons = new QDialogButtonBox;
    QPushButton* close = buttons->addButton(QStringLiteral("Chiudi"), QDialogButtonBox::RejectRole);
    QPushButton* button = buttons->addButton(action, QDialogButtonBox::ActionRole);
    button->setIcon(ZembraIcons::icon(symbol, Qt::white));
    button->setProperty("filled", true);
    QObject::connect(close, &QPushButton::clicked, dialog, &QDialog::reject);
    layout->addWidget(buttons);
    return button;
}

}  // namespace

QCoro::Task<void> OperatorScreen::_openRemotePowerShell()
{
    if (!_viewer) {
        co_return;
    }
    const std::shared_ptr<RemoteControlViewer> viewer = _viewer;
    auto* dialog = new QDialog(this);
    QVBoxLayout* layout = toolDialogHead(dialog, QStringLiteral("powerShellDialog"), QStringLiteral("PowerShell remoto"),
                                         QStringLiteral("Il comando viene eseguito sul PC remoto con i privilegi del QS. Il "
                                                        "cliente deve aver autorizzato PowerShell prima di andare online."));
    dialog->resize(760, 500);
    auto* command = new QPlainTextEdit;
    command->setObjectName(QStringLiteral("command"));
    command->setPlaceholderText(QStringLiteral("Comando PowerShell"));
    const int line = command->fontMetrics().lineSpacing();
    command->setMinimumHeight(line * 3 + 12);
    command->setMaximumHeight(line * 6 + 12);
    layout->addWidget(plainLabel(QStringLiteral("Comando PowerShell")));
    layout->addWidget(command);
    layout->addSpacing(12);
    auto* running = new QWidget;
    auto* runningRow = new QHBoxLayout(running);
    runningRow->setContentsMargins(0, 0, 0, 0);
    runningRow->addWidget(new BusySpinner(16));
    runningRow->addSpacing(8);
    runningRow->addWidget(plainLabel(QStringLiteral("Comando in esecuzione…")), 1);
    running->hide();
    layout->addWidget(running);
    layout->addSpacing(8);
    auto* output = resultLabel(QStringLiteral("Nessun comando eseguito."), true);
    auto* outputArea = new QScrollArea;
    outputArea->setWidgetResizable(true);
    outputArea->setFrameShape(QFrame::NoFrame);
    output->setStyleSheet(QStringLiteral("QLabel#result { background: rgba(0, 0, 0, 66); padding: 12px; }"));
    outputArea->setWidget(output);
    layout->addWidget(outputArea, 1);
    QPushButton* run = addCloseAndAction(layout, dialog, QStringLiteral("Esegui"), ZembraIcons::Symbol::play);

    // The dialog's own state lives with the dialog.
    auto awaited = std::make_shared<std::optional<QString>>();
    auto setRunning = [running, run](bool value) {
        running->setVisible(value);
        run->setEnabled(!value);
    };
    connect(run, &QPushButton::clicked, dialog, [viewer, command, output, awaited, setRunning] {
        *awaited = viewer->runPowerShell(command->toPlainText());
        setRunning(awaited->has_value());
        output->setText(*awaited ? QStringLiteral("In attesa del risultato…")
                                 : QStringLiteral("Canale di controllo non disponibile o comando vuoto."));
    });
    QPointer<QDialog> guard = dialog;
    EventSubscription results = viewer->onPowerShellResult([guard, awaited, output, setRunning](const RemotePowerShellResult& result) {
        if (!guard || !*awaited || result.requestId != **awaited) {
            return;
        }
        output->setText(powerShellResultText(result));
        awaited->reset();
        setRunning(false);
    });
    _sessionDialogs.push_back(guard);
    command->setFocus();
    co_await dialogResult(dialog);
    results.cancel();
}

QCoro::Task<void> OperatorScreen::_openElevatedExecutableDialog()
{
    if (!_viewer) {
        co_return;
    }
    const std::shared_ptr<RemoteControlViewer> viewer = _viewer;
    auto* dialog = new QDialog(this);
    QVBoxLayout* layout = toolDialogHead(dialog, QStringLiteral("elevatedDialog"), QStringLiteral("Avvia EXE come amministratore"),
                                         QStringLiteral("Usa un percorso esistente sul PC remoto. Il programma eredita i "
                                                        "privilegi del QS; non viene mostrato un nuovo prompt UAC."));
    dialog->setFixedWidth(640);
    auto* path = new QLineEdit;
    path->setObjectName(QStringLiteral("path"));
    path->setPlaceholderText(QStringLiteral("Percorso remoto, es. C:\\Windows\\regedit.exe"));
    layout->addWidget(path);
    layout->addSpacing(10);
    auto* arguments = new QPlainTextEdit;
    arguments->setObjectName(QStringLiteral("arguments"));
    arguments->setPlaceholderText(QStringLiteral("Argomenti, uno per riga (facoltativi)"));
    const int line = arguments->fontMetrics().lineSpacing();
    arguments->setMinimumHeight(line + 12);
    arguments->setMaximumHeight(line * 4 + 12);
    layout->addWidget(arguments);
    layout->addSpacing(12);
    auto* progress = new QProgressBar;
    progress->setRange(0, 0);
    progress->setTextVisible(false);
    progress->setFixedHeight(4);
    progress->hide();
    layout->addWidget(progress);
    layout->addSpacing(8);
    auto* output = resultLabel(QStringLiteral("Nessun eseguibile avviato."), false);
    layout->addWidget(output);
    QPushButton* launch = addCloseAndAction(layout, dialog, QStringLiteral("Avvia elevato"), ZembraIcons::Symbol::launch);

    auto awaited = std::make_shared<std::optional<QString>>();
    // "Chiudi" stays enabled while launching: an answer that never comes must not trap the operator.
    auto setLaunching = [progress, launch](bool value) {
        progress->setVisible(value);
        launch->setEnabled(!value);
    };
    connect(launch, &QPushButton::clicked, dialog, [viewer, path, arguments, output, awaited, setLaunching] {
        QStringList args;
        for (const QString& argument : arguments->toPlainText().split(QLatin1Char('\n'))) {
            if (const QString trimmed = argument.trimmed(); !trimmed.isEmpty()) {
                args << trimmed;
            }
        }
        *awaited = viewer->launchElevatedExecutable(path->text().trimmed(), args);
        setLaunching(awaited->has_value());
        output->setText(*awaited ? QStringLiteral("Avvio in corso…")
                                 : QStringLiteral("Canale di controllo non disponibile o percorso vuoto."));
    });
    QPointer<QDialog> guard = dialog;
    EventSubscription results =
        viewer->onElevatedExecutableResult([guard, awaited, output, setLaunching](const RemoteElevatedExecutableResult& result) {
            if (!guard || !*awaited || result.requestId != **awaited) {
                return;
            }
            awaited->reset();
            setLaunching(false);
            if (result.error) {
                output->setText(QStringLiteral("Avvio non riuscito:\n") + *result.error);
            } else {
                output->setText(QStringLiteral("Avvio riuscito.\nProcesso: ") +
                                (result.processId ? QString::number(*result.processId) : QStringLiteral("null")) +
                                QStringLiteral("\nPercorso: ") + result.executable.value_or(QStringLiteral("null")));
            }
        });
    _sessionDialogs.push_back(guard);
    path->setFocus();
    co_await dialogResult(dialog);
    results.cancel();
}

QCoro::Task<void> OperatorScreen::_sendFileToRemote()
{
    if (_sendingFile || !_fileChannelReady) {
        co_return;
    }
    const std::shared_ptr<bool> alive = _alive;
    _sendingFile = true;
    _updateRemoteView();
    auto* picker = new QFileDialog(this, QStringLiteral("Seleziona un file da inviare"));
    picker->setAttribute(Qt::WA_DeleteOnClose);
    picker->setObjectName(QStringLiteral("sendFilePicker"));
    picker->setFileMode(QFileDialog::ExistingFile);
    picker->setOption(QFileDialog::DontUseNativeDialog);
    QString chosen;
    connect(picker, &QFileDialog::fileSelected, picker, [&chosen](const QString& file) { chosen = file; });
    _sessionDialogs.push_back(picker);
    co_await dialogResult(picker);
    if (!*alive) {
        co_return;
    }
    if (chosen.isEmpty()) {
        _sendingFile = false;
        _updateRemoteView();
        co_return;
    }
    try {
        const QFileInfo info(chosen);
        auto file = std::make_shared<QFile>(chosen);
        if (!info.exists() || !file->open(QIODevice::ReadOnly)) {
            throw StateError(QStringLiteral("Impossibile leggere la dimensione."));
        }
        const qint64 size = file->size();
        if (size > kPeerFileMaxBytes) {
            throw StateError(QStringLiteral("Il file supera il limite consentito di 512 MB."));
        }
        if (!_viewer || _sessionState != RemoteSessionState::connected) {
            throw StateError(QStringLiteral("La sessione non è più connessa."));
        }
        const std::shared_ptr<RemoteControlViewer> viewer = _viewer;
        PeerFileByteStream blocks = readFileBlocks(file);
        co_await viewer->sendFile(std::move(blocks), info.fileName(), size);
        if (*alive) {
            _showQueueMessage(QStringLiteral("File inviato a ") + _sessionHostName.value_or(QStringLiteral("PC remoto")) +
                              QStringLiteral("."));
        }
    } catch (const std::exception& error) {
        if (*alive) {
            const auto* state = dynamic_cast<const StateError*>(&error);
            _showQueueMessage(QStringLiteral("Invio file non riuscito: ") + (state ? state->message() : errorText(error)));
        }
    }
    if (*alive) {
        _sendingFile = false;
        _updateRemoteView();
    }
}

void OperatorScreen::_requestFileFromRemote()
{
    if (_viewer && _viewer->requestFileFromRemote()) {
        return;
    }
    _showQueueMessage(QStringLiteral("Richiesta file non disponibile in questa sessione."));
}

QCoro::Task<std::optional<QString>> OperatorScreen::_prepareIncomingRemoteFile(FileTransferOffer offer)
{
    const std::shared_ptr<bool> alive = _alive;
    if (!*alive) {
        co_return std::nullopt;
    }
    auto* dialog = new QDialog(this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    ZembraThemeScope::follow(dialog);
    dialog->setObjectName(QStringLiteral("incomingFileDialog"));
    dialog->setWindowTitle(QStringLiteral("File dal dispositivo remoto"));
    auto* layout = new QVBoxLayout(dialog);
    layout->addWidget(plainLabel(QStringLiteral("File dal dispositivo remoto")));
    layout->addWidget(plainLabel(QStringLiteral("Il QS vuole inviarti “") + offer.name + QStringLiteral("” (") +
                                 QString::number(double(offer.sizeBytes) / 1048576.0, 'f', 1) + QStringLiteral(" MB).")));
    auto* buttons = new QDialogButtonBox;
    buttons->addButton(QStringLiteral("Rifiuta"), QDialogButtonBox::RejectRole);
    QPushButton* accept = buttons->addButton(QStringLiteral("Accetta"), QDialogButtonBox::AcceptRole);
    accept->setIcon(ZembraIcons::icon(ZembraIcons::Symbol::download, Qt::white));
    accept->setProperty("filled", true);
    connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    layout->addWidget(buttons);
    _sessionDialogs.push_back(dialog);
    const int answer = co_await dialogResult(dialog);
    if (answer != QDialog::Accepted || !*alive) {
        co_return std::nullopt;
    }
    auto* picker = new QFileDialog(this, QStringLiteral("Scegli dove salvare il file ricevuto"));
    picker->setAttribute(Qt::WA_DeleteOnClose);
    picker->setObjectName(QStringLiteral("saveFolderPicker"));
    picker->setFileMode(QFileDialog::Directory);
    picker->setOption(QFileDialog::ShowDirsOnly);
    picker->setOption(QFileDialog::DontUseNativeDialog);
    QString folder;
    connect(picker, &QFileDialog::fileSelected, picker, [&folder](const QString& chosen) { folder = chosen; });
    _sessionDialogs.push_back(picker);
    co_await dialogResult(picker);
    if (!*alive || folder.isEmpty()) {
        co_return std::nullopt;
    }
    co_return folder;
}

}  // namespace zembra
