// What the receiver's page does besides presence and sessions: permissions, window, display name,
// the file prompts and the tenant cloud's ID token.

#include "app/config/build_flags.h"
#include "app/firebase_options.h"
#include "app/screens/receiver/host_screen_state.h"
#include "app/screens/receiver/host_screen_texts.h"
#include "app/widgets/file_transfer_texts.h"
#include "app/services/diagnostics/zembra_diagnostics.h"
#include "engine/engine_binding.h"
#include "platform/dialogs/qt_file_dialogs.h"
#include "platform/errors/errors.h"
#include "platform/firebase_auth/firebase_auth.h"

namespace zembra {

namespace {

// A platform error's message, or its code when it has none.
QString messageOrCode(const PlatformError& error)
{
    return error.message().isEmpty() ? error.code() : error.message();
}

}  // namespace

bool HostScreenState::_canShowTenantCloud() const
{
    if (_usesUserWorker()) {
        return _options.cloudAccessEnabled;
    }
    return _usesMacScreenCapture() && _hasDeviceRegistration() && _cloudAccessEnabled && _tenantId &&
           !_tenantId->isEmpty();
}

NativeMethodChannel& HostScreenState::_nativeChannel()
{
    if (_options.platform.nativeChannel) {
        return *_options.platform.nativeChannel;
    }
    if (!_ownNativeChannel) {
        EngineHost* host = EngineBinding::host();
        if (!host) {
            throw PlatformError(QStringLiteral("unavailable"), QStringLiteral("native program not available"));
        }
        _ownNativeChannel =
            std::make_unique<NativeMethodChannel>(host->messenger(), QStringLiteral("zembra/macos_receiver"));
    }
    return *_ownNativeChannel;
}

FileDialogs& HostScreenState::_fileDialogs()
{
    if (_options.platform.fileDialogs) {
        return *_options.platform.fileDialogs;
    }
    if (!_ownFileDialogs) {
        _ownFileDialogs = std::make_unique<QtFileDialogs>(nullptr);
    }
    return *_ownFileDialogs;
}

// 5. Permissions.
QCoro::Task<void> HostScreenState::_checkMacPermissions(bool request)
{
    if (_checkingMacPermissions) {
        co_return;
    }
    const std::shared_ptr<bool> alive = _alive;
    _checkingMacPermissions = true;
    if (request) {
        _macPermissionsRequested = true;
    }
    _refresh();
    try {
        // GCC 12 co_await temporaries: the method name and arguments are named first.
        std::string method = request ? "requestReceiverPermissions" : "checkReceiverPermissions";
        Json arguments = nullptr;
        const Json answer = co_await _nativeChannel().invokeMethod(std::move(method), std::move(arguments));
        if (!*alive) {
            co_return;
        }
        if (_isMounted) {
            _macPermissionMessage = readMacPermissionAnswer(answer).message;
        }
    } catch (const PlatformError& error) {
        if (!*alive) {
            co_return;
        }
        if (_isMounted) {
            _macPermissionMessage = QStringLiteral("Verifica autorizzazioni non riuscita: ") + messageOrCode(error);
        }
    } catch (const std::exception& error) {
        // Not the channel's own failure (the program has no handler for it): passed on as a log line,
        // since nothing awaits a check.
        if (!*alive) {
            co_return;
        }
        ZembraDiagnostics::log(QStringLiteral("mac-permissions"), error);
    }
    _checkingMacPermissions = false;
    _refresh();
}

// 6. Window events. Focus only checks: asking again would open the privacy settings again each
// time the person comes back to the window while a permission is still missing.
void HostScreenState::onWindowFocus()
{
    if (!_isMounted) {
        return;
    }
    if (_usesMacScreenCapture() && _macPermissionsRequested) {
        _checkMacPermissions(false);
    }
    if (_usesAutomaticMacInput() && _remoteControlHost && _remoteControlHost->canEnableMacRemoteInput()) {
        [](RemoteControlHost* host, std::shared_ptr<bool> alive) -> QCoro::Task<void> {
            try {
                co_await host->refreshAutomaticMacRemoteInput();
            } catch (const std::exception& error) {
                if (*alive) {
                    ZembraDiagnostics::log(QStringLiteral("mac-permissions"), error);
                }
            }
        }(_remoteControlHost.get(), _alive);
    }
}

// 7. Minimise on connect.
QCoro::Task<void> HostScreenState::_minimizeConnectedReceiver()
{
    const std::shared_ptr<bool> alive = _alive;
    try {
        co_await _window().minimize();
    } catch (const PlatformError& error) {
        if (!*alive) {
            co_return;
        }
        ZembraDiagnostics::log(QStringLiteral("receiver-window"), QStringLiteral("Minimize failed: ") + zembra::errorText(error));
        if (_isMounted) {
            _errorText = QStringLiteral("Impossibile minimizzare la finestra: ") + messageOrCode(error);
            _refresh();
        }
    }
}

// 8. Window title.
QCoro::Task<void> HostScreenState::_updateMacReceiverTitle(QString tenantName)
{
    try {
        QString title = QStringLiteral("Zembra - ") + tenantName.trimmed();
        co_await _window().setTitle(std::move(title));
    } catch (const PlatformError& error) {
        ZembraDiagnostics::log(QStringLiteral("mac-receiver"),
                               QStringLiteral("window title update failed: ") + zembra::errorText(error));
    }
}

// 10. ID token for the tenant cloud.
QCoro::Task<std::optional<QString>> HostScreenState::_cloudIdToken()
{
    if (!FirebaseAuth::isInitialized()) {
        FirebaseApp::initializeApp(DefaultFirebaseOptions::currentPlatform);
        FirebaseAuth::initialize({.authBaseUrl = ZembraBuildFlags::authBaseUrl,
                                  .apiKey = DefaultFirebaseOptions::currentPlatform.apiKey});
    }
    FirebaseAuth& auth = FirebaseAuth::instance();
    if (_usesUserWorker()) {
        co_return co_await auth.idToken();
    }
    if (!_cloudAccessEnabled || !_identity || !_hasDeviceRegistration() || !_tenantId || _tenantId->isEmpty()) {
        co_return std::nullopt;
    }
    const std::shared_ptr<bool> alive = _alive;
    const DeviceIdentity identity = *_identity;
    const QString tenantId = *_tenantId;
    const QString expectedUid = QStringLiteral("zembra-device-") + identity.deviceId;
    const std::optional<FirebaseUser> user = auth.currentUser();
    if (user && user->uid == expectedUid) {
        const std::optional<IdTokenResult> result = co_await auth.idTokenResult();
        if (result && result->claims.is_object() && result->claims.value("zembraCloudAccess", Json()) == Json(true) &&
            result->claims.value("zembraTenantId", Json()) == Json(tenantId.toStdString()) &&
            result->claims.value("zembraDeviceId", Json()) == Json(identity.deviceId.toStdString())) {
            co_return co_await auth.idToken();
        }
    }
    if (!*alive) {
        co_return std::nullopt;
    }
    // Fresh claims: the signed-in user is another device's, or its access or tenant changed.
    const QString customToken = co_await _deviceApiInstance().createCloudAuthToken(identity);
    if (!*alive) {
        co_return std::nullopt;
    }
    co_await auth.signInWithCustomToken(customToken);
    if (!*alive) {
        co_return std::nullopt;
    }
    co_return co_await auth.idToken();
}

// 4. Display name.
QCoro::Task<void> HostScreenState::_saveDisplayName()
{
    if (!_online || _savingDisplayName) {
        co_return;
    }
    const QString name = _displayNameController.trimmed();
    if (!_hostId || _hostId->isEmpty()) {
        co_return;
    }
    if (name.isEmpty()) {
        _displayNameError = QStringLiteral("Inserisci un nome.");
        _displayNameNotice.reset();
        _refresh();
        co_return;
    }
    const std::shared_ptr<bool> alive = _alive;
    const QString hostId = *_hostId;
    _displayName = name;
    _savingDisplayName = true;
    _displayNameError.reset();
    _displayNameNotice.reset();
    _refresh();
    try {
        if (_hasDeviceRegistration() && _identity) {
            const DeviceIdentity identity = *_identity;
            co_await _deviceApiInstance().renameDevice(name, identity);
            if (!*alive) {
                co_return;
            }
        }
        co_await _sendHostHeartbeat(hostId);
        if (!*alive) {
            co_return;
        }
        if (_isMounted) {
            _displayNameNotice = QStringLiteral("Nome aggiornato nell’elenco online.");
        }
    } catch (const std::exception& error) {
        if (!*alive) {
            co_return;
        }
        if (_isMounted) {
            _displayNameError = QStringLiteral("Aggiornamento non riuscito: ") + zembra::errorText(error);
        }
    }
    if (_isMounted) {
        _savingDisplayName = false;
        _refresh();
    }
}

// Master mode's rename button.
QCoro::Task<void> HostScreenState::_editDisplayName()
{
    if (!_options.view.askDisplayName) {
        co_return;
    }
    const std::shared_ptr<bool> alive = _alive;
    QString current = _displayName;
    const std::optional<QString> name = co_await _options.view.askDisplayName(std::move(current));
    if (!*alive || !_isMounted || !name) {
        co_return;
    }
    _displayNameController = *name;
    _refresh();
    co_await _saveDisplayName();
    if (!*alive || !_isMounted || !_options.view.showSnackBar) {
        co_return;
    }
    if (_displayNameError) {
        _options.view.showSnackBar(*_displayNameError);
    } else if (_displayNameNotice) {
        _options.view.showSnackBar(*_displayNameNotice);
    }
}

// 11. Manual input toggle.
QCoro::Task<void> HostScreenState::_toggleMacRemoteInput()
{
    RemoteControlHost* host = _remoteControlHost.get();
    if (!host) {
        co_return;
    }
    const std::shared_ptr<bool> alive = _alive;
    const std::optional<QString> sessionId = _sessionId;
    std::optional<QString> message;
    try {
        if (_macRemoteInputEnabled) {
            co_await host->disableMacRemoteInput();
        } else if (host->canEnableMacRemoteInput()) {
            const bool granted = co_await host->enableMacRemoteInput();
            if (!granted) {
                message = QStringLiteral("Se richiesto, abilita Zembra in Impostazioni di Sistema → Privacy e sicurezza → "
                                         "Accessibilità, poi premi di nuovo Consenti. Se hai cambiato schermo "
                                         "principale, riconnetti il tecnico.");
            }
        }
    } catch (const PlatformError& error) {
        message = QStringLiteral("Controllo non attivato: ") + messageOrCode(error);
    }
    if (message && *alive && _isMounted && _remoteControlHost.get() == host && _sessionId == sessionId &&
        _options.view.showSnackBar) {
        _options.view.showSnackBar(*message);
    }
}

// 12. Incoming file.
QCoro::Task<std::optional<QString>> HostScreenState::_prepareIncomingFile(FileTransferOffer offer)
{
    if (!_isMounted || !_options.view.ask) {
        co_return std::nullopt;
    }
    const std::shared_ptr<bool> alive = _alive;
    // GCC 12 co_await temporaries: the question is named first.
    Question question{
        .title = QStringLiteral("File in arrivo"),
        .text = QStringLiteral("L’operatore vuole inviare “") + offer.name + QStringLiteral("” (") +
                formatFileSize(offer.sizeBytes) + QStringLiteral("). ") +
                QStringLiteral("Dopo l’accettazione potrai scegliere la cartella di destinazione."),
        .refuse = QStringLiteral("Rifiuta"),
        .accept = QStringLiteral("Accetta"),
        .acceptIcon = QStringLiteral("download"),
    };
    const std::optional<bool> accepted = co_await _options.view.ask(std::move(question));
    if (!*alive || !_isMounted || accepted != true) {
        co_return std::nullopt;
    }
    QString title = QStringLiteral("Scegli dove salvare il file ricevuto");
    std::optional<QString> folder = co_await _fileDialogs().chooseFolder(std::move(title));
    if (!*alive || !folder || folder->isEmpty()) {
        co_return std::nullopt;
    }
    co_return folder;
}

// 13. Sending a file the technician asked for.
QCoro::Task<void> HostScreenState::_sendFileToViewer()
{
    if (_sendingFile || !_isMounted) {
        co_return;
    }
    const std::shared_ptr<bool> alive = _alive;
    _sendingFile = true;
    try {
        co_await _sendFileToViewerSteps();
    } catch (const std::exception& error) {
        if (*alive && _isMounted) {
            _errorText = QStringLiteral("Invio file non riuscito: ") + zembra::errorText(error);
        }
    }
    if (*alive && _isMounted) {
        _sendingFile = false;
        _refresh();
    }
}

QCoro::Task<void> HostScreenState::_sendFileToViewerSteps()
{
    if (!_options.view.ask) {
        co_return;
    }
    const std::shared_ptr<bool> alive = _alive;
    // The request is this session's: a prompt left open across its end sends to no other.
    const std::optional<QString> sessionId = _sessionId;
    Question question{
        .title = QStringLiteral("Richiesta invio file"),
        .text = QStringLiteral("Il tecnico chiede di scegliere un file da inviargli. Il file verrà trasferito solo "
                               "dopo la tua conferma sul dispositivo remoto."),
        .refuse = QStringLiteral("Rifiuta"),
        .accept = QStringLiteral("Scegli file"),
        .acceptIcon = QStringLiteral("upload"),
    };
    const std::optional<bool> accepted = co_await _options.view.ask(std::move(question));
    if (!*alive || !_isMounted || accepted != true) {
        co_return;
    }
    QString title = QStringLiteral("Seleziona un file da inviare al tecnico");
    const std::optional<PickedFile> file = co_await _fileDialogs().pickFile(std::move(title));
    if (!*alive || !_isMounted || !file) {
        co_return;
    }
    const std::optional<qint64> size = file->size();
    if (!size || *size > kPeerFileMaxBytes) {
        throw StateError(QStringLiteral("Il file supera il limite consentito di 512 MB."));
    }
    RemoteControlHost* host = _remoteControlHost.get();
    if (!host || !sessionId || _sessionId != sessionId) {
        throw StateError(QStringLiteral("La sessione non è più connessa."));
    }
    PeerFileByteStream bytes = file->bytes();
    co_await host->sendFileToRemote(std::move(bytes), file->name, *size);
}

// 14. Progress.
void HostScreenState::_handleFileTransferProgress(const FileTransferProgress& progress)
{
    if (!_isMounted) {
        return;
    }
    _fileTransferProgress = progress;
    _fileTransferRefresh.progressed(progress.phase);
}

}  // namespace zembra
