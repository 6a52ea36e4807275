#include "app/screens/receiver/cloud_screen.h"

#include "app/widgets/dialog_result.h"

#include "app/widgets/file_transfer_texts.h"
#include "app/services/cloud/zembra_cloud_download_saver.h"
#include "app/widgets/dialog_result.h"
#include "platform/async/completer.h"
#include "platform/dialogs/qt_file_dialogs.h"
#include "platform/errors/errors.h"

#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace zembra {

namespace {

// Fixed columns of the wide layout.
constexpr int dateColumnWidth = 128;
constexpr int sizeColumnWidth = 82;
constexpr int columnGap = 8;
constexpr int actionButtonSize = 32;
constexpr int actionsColumnWidth = 2 * actionButtonSize + 4;
constexpr int rowMargin = 8;
constexpr int rowIconSize = 24;
constexpr int rowSpacing = 12;
constexpr int rowMinHeight = 48;
// Short notices stay this long.
constexpr int snackBarMs = 4000;

const QColor errorContainer(0xF9, 0xDE, 0xDC);
const QColor onErrorContainer(0x41, 0x0E, 0x0B);
const QColor errorColour(0xB3, 0x26, 0x1E);
const QColor secondaryText(0x5F, 0x63, 0x68);

// A one-line plain-text label that cuts its text with an ellipsis instead of growing.
class ElidedLabel : public QLabel {
public:
    explicit ElidedLabel(const QString& text, QWidget* parent = nullptr) : QLabel(parent)
    {
        setTextFormat(Qt::PlainText);
        setText(text);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    }

    QSize minimumSizeHint() const override { return {0, QLabel::minimumSizeHint().height()}; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setPen(palette().color(foregroundRole()));
        painter.setFont(font());
        painter.drawText(contentsRect(), int(alignment()) | Qt::TextSingleLine,
                         fontMetrics().elidedText(text(), Qt::ElideRight, contentsRect().width()));
    }
};

// A listing row: a tap anywhere opens the folder or downloads the file.
class EntryRow : public QWidget {
public:
    explicit EntryRow(std::function<void()> onTap, QWidget* parent = nullptr) : QWidget(parent), _onTap(std::move(onTap))
    {
        setCursor(Qt::PointingHandCursor);
        setAttribute(Qt::WA_Hover);
    }

protected:
    void mouseReleaseEvent(QMouseEvent* event) override
    {
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && _onTap) {
            _onTap();
        }
    }

private:
    std::function<void()> _onTap;
};

QLabel* plainLabel(const QString& text, QWidget* parent = nullptr)
{
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// Rows and breadcrumbs are replaced from their own click handlers: they go once the handler returned.
void clearLayout(QLayout* layout)
{
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
}

QWidget* divider()
{
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFixedHeight(1);
    line->setStyleSheet(QStringLiteral("background: #E0E0E0; border: none;"));
    return line;
}

QDialog* dialogWith(QWidget* parent, const QString& title, QWidget* content, const QString& accept)
{
    auto* dialog = new QDialog(parent);
    dialog->setWindowTitle(title);
    dialog->setMinimumWidth(360);
    auto* layout = new QVBoxLayout(dialog);
    auto* heading = plainLabel(title);
    QFont font = heading->font();
    font.setPointSizeF(font.pointSizeF() * 1.3);
    heading->setFont(font);
    layout->addWidget(heading);
    layout->addWidget(content);
    // "Annulla" before the action, whatever the desktop's own button order.
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* cancelButton = new QPushButton(QStringLiteral("Annulla"));
    cancelButton->setAutoDefault(false);
    auto* acceptButton = new QPushButton(accept);
    acceptButton->setDefault(true);
    QObject::connect(cancelButton, &QPushButton::clicked, dialog, &QDialog::reject);
    QObject::connect(acceptButton, &QPushButton::clicked, dialog, &QDialog::accept);
    buttons->addWidget(cancelButton);
    buttons->addWidget(acceptButton);
    layout->addLayout(buttons);
    return dialog;
}

// The client's own refusals read as their Italian text; anything else as its full description.
QString readableError(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const StateError& state) {
        return state.message();
    } catch (...) {
        return errorText(std::current_exception());
    }
}

}  // namespace

CloudScreen::CloudScreen(Options options, QWidget* parent) : QWidget(parent), _options(std::move(options))
{
    if (!_options.fileDialogs) {
        _ownDialogs = std::make_unique<QtFileDialogs>(this);
        _options.fileDialogs = _ownDialogs.get();
    }
    buildLayout();
    refresh();
    loadEntries();
}

CloudScreen::~CloudScreen()
{
    *_alive = false;
}

QString CloudScreen::formatSize(qint64 bytes)
{
    constexpr qint64 gigabyte = qint64(1024) * 1024 * 1024;
    if (bytes >= gigabyte) {
        return QString::number(double(bytes) / double(gigabyte), 'f', 2) + QStringLiteral(" GB");
    }
    return formatFileSize(bytes);
}

QString CloudScreen::formatUpdated(const std::optional<QDateTime>& time)
{
    if (!time) {
        return QStringLiteral("—");
    }
    const QDateTime local = time->toLocalTime();
    return QStringLiteral("%1/%2/%3 · %4:%5")
        .arg(local.date().day(), 2, 10, QLatin1Char('0'))
        .arg(local.date().month(), 2, 10, QLatin1Char('0'))
        .arg(local.date().year())
        .arg(local.time().hour(), 2, 10, QLatin1Char('0'))
        .arg(local.time().minute(), 2, 10, QLatin1Char('0'));
}

bool CloudScreen::isCompact() const
{
    return width() < compactWidth;
}

std::shared_ptr<ZembraCloudFilesApi> CloudScreen::api()
{
    if (!_api) {
        _api = std::make_shared<ZembraCloudFilesApi>(ZembraCloudFilesApiOptions{
            .tenantId = _options.tenantId,
            .idTokenProvider = _options.idTokenProvider,
            .bucket = _options.bucket,
            .storageBaseUrl = _options.storageBaseUrl,
        });
    }
    return _api;
}

void CloudScreen::setTenant(QString tenantId, QString label)
{
    const bool sameTenant = tenantId == _options.tenantId;
    _options.label = std::move(label);
    if (sameTenant) {
        refresh();
        return;
    }
    _options.tenantId = std::move(tenantId);
    // Calls in flight keep the old client alive until they end; their results are dropped.
    _api.reset();
    showFolder({});
}

QString CloudScreen::currentPath() const
{
    return _pathSegments.join(QLatin1Char('/'));
}

QString CloudScreen::tenantFilesLabel() const
{
    return QStringLiteral("Files di ") + _options.label;
}

bool CloudScreen::canUpload() const
{
    return _options.readOnly ? _options.allowUpload : true;
}

QCoro::Task<void> CloudScreen::loadEntries(bool append)
{
    if (isLoading()) {
        co_return;
    }
    const std::shared_ptr<bool> alive = _alive;
    const quint64 generation = _generation;
    _loadingGeneration = generation;
    _error.reset();
    refresh();

    std::shared_ptr<ZembraCloudFilesApi> client = api();
    QString path = currentPath();
    std::optional<QString> token = append ? _nextPageToken : std::nullopt;
    std::optional<ZembraCloudPage> page;
    std::optional<QString> failure;
    try {
        page = co_await client->listChildren(std::move(path), std::move(token));
    } catch (...) {
        failure = readableError(std::current_exception());
    }
    if (!*alive || generation != _generation) {
        co_return;
    }
    if (page) {
        if (!append) {
            _entries.clear();
        }
        _entries.insert(_entries.end(), page->entries.begin(), page->entries.end());
        _nextPageToken = page->nextPageToken;
        _rowsDirty = true;
    } else {
        _error = failure;
    }
    _loadingGeneration.reset();
    refresh();
}

void CloudScreen::openFolder(const ZembraCloudEntry& entry)
{
    showFolder(entry.path.split(QLatin1Char('/'), Qt::SkipEmptyParts));
}

void CloudScreen::navigateTo(int depth)
{
    showFolder(_pathSegments.mid(0, depth));
}

void CloudScreen::showFolder(QStringList segments)
{
    ++_generation;
    _loadingGeneration.reset();
    _listArea->verticalScrollBar()->setValue(0);
    _pathSegments = std::move(segments);
    _entries.clear();
    _nextPageToken.reset();
    _rowsDirty = true;
    loadEntries();
}

QCoro::Task<void> CloudScreen::runOperation(std::function<QCoro::Task<void>()> action)
{
    if (_busy) {
        co_return;
    }
    const std::shared_ptr<bool> alive = _alive;
    _busy = true;
    _error.reset();
    refresh();
    std::optional<QString> failure;
    try {
        co_await action();
    } catch (...) {
        failure = readableError(std::current_exception());
    }
    if (!*alive) {
        co_return;
    }
    if (failure) {
        _error = failure;
    }
    _busy = false;
    refresh();
}

QCoro::Task<void> CloudScreen::downloadFile(ZembraCloudEntry entry)
{
    std::shared_ptr<ZembraCloudFilesApi> client = api();
    FileDialogs* dialogs = _options.fileDialogs;
    std::function<QCoro::Task<void>()> action = [client, dialogs, entry]() -> QCoro::Task<void> {
        ByteStream stream = co_await client->downloadStream(entry.path);
        co_await saveZembraCloudDownload(entry.name, std::move(stream), *dialogs);
    };
    co_await runOperation(std::move(action));
}

QCoro::Task<void> CloudScreen::deleteFile(ZembraCloudEntry entry)
{
    const std::shared_ptr<bool> alive = _alive;
    auto* content = plainLabel(entry.name);
    content->setWordWrap(true);
    QPointer<QDialog> dialog = dialogWith(this, QStringLiteral("Eliminare il file?"), content, QStringLiteral("Elimina"));
    const int result = co_await dialogResult(dialog);
    if (dialog) {
        dialog->deleteLater();
    }
    if (!*alive || result != QDialog::Accepted) {
        co_return;
    }
    std::shared_ptr<ZembraCloudFilesApi> client = api();
    std::function<QCoro::Task<void>()> action = [this, alive, client, entry]() -> QCoro::Task<void> {
        co_await client->deleteFile(entry.path);
        if (*alive) {
            co_await loadEntries();
        }
    };
    co_await runOperation(std::move(action));
}

QCoro::Task<void> CloudScreen::uploadFile()
{
    const std::shared_ptr<bool> alive = _alive;
    const std::optional<PickedFile> file = co_await _options.fileDialogs->pickFile(QStringLiteral("Seleziona un file"));
    if (!file || !*alive) {
        co_return;
    }
    const std::optional<qint64> size = file->size();
    if (!size) {
        showMessage(QStringLiteral("Impossibile leggere la dimensione del file."));
        co_return;
    }
    std::shared_ptr<ZembraCloudFilesApi> client = api();
    const QString folder = currentPath();
    const PickedFile picked = *file;
    const qint64 length = *size;
    std::function<QCoro::Task<void>()> action = [this, alive, client, picked, folder, length]() -> QCoro::Task<void> {
        // GCC 12 co_await temporaries: the stream is named first.
        ByteStream bytes = picked.bytes();
        co_await client->uploadBytes(std::move(bytes), picked.name, folder, length);
        if (*alive) {
            co_await loadEntries();
        }
    };
    co_await runOperation(std::move(action));
}

QCoro::Task<void> CloudScreen::createFolder()
{
    const std::shared_ptr<bool> alive = _alive;
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* field = new QLineEdit;
    auto* fieldLabel = plainLabel(QStringLiteral("Nome"));
    fieldLabel->setBuddy(field);
    layout->addWidget(fieldLabel);
    layout->addWidget(field);
    QPointer<QDialog> dialog = dialogWith(this, QStringLiteral("Nuova cartella"), content, QStringLiteral("Crea"));
    QString name;
    connect(field, &QLineEdit::returnPressed, dialog, &QDialog::accept);
    connect(dialog, &QDialog::accepted, dialog, [field, &name] { name = field->text().trimmed(); });
    field->setFocus();
    const int result = co_await dialogResult(dialog);
    if (dialog) {
        dialog->deleteLater();
    }
    if (!*alive || result != QDialog::Accepted || name.isEmpty()) {
        co_return;
    }
    std::shared_ptr<ZembraCloudFilesApi> client = api();
    const QString parent = currentPath();
    std::function<QCoro::Task<void>()> action = [this, alive, client, name, parent]() -> QCoro::Task<void> {
        co_await client->createFolder(name, parent);
        if (*alive) {
            co_await loadEntries();
        }
    };
    co_await runOperation(std::move(action));
}

void CloudScreen::showMessage(const QString& text)
{
    _snackBar->setText(text);
    _snackBar->adjustSize();
    _snackBar->move((width() - _snackBar->width()) / 2, height() - _snackBar->height() - 16);
    _snackBar->show();
    _snackBar->raise();
    _snackBarTimer->start(snackBarMs);
}

QToolButton* CloudScreen::actionButton(const QString& tooltip, int icon)
{
    auto* button = new QToolButton;
    button->setIcon(style()->standardIcon(QStyle::StandardPixmap(icon)));
    button->setToolTip(tooltip);
    button->setAccessibleName(tooltip);
    button->setAutoRaise(true);
    button->setFixedSize(actionButtonSize, actionButtonSize);
    return button;
}

void CloudScreen::buildLayout()
{
    const bool embedded = _options.embedded;
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    const auto addActions = [this](QHBoxLayout* row) {
        if (!_options.readOnly) {
            QToolButton* button = actionButton(QStringLiteral("Nuova cartella"), QStyle::SP_FileDialogNewFolder);
            connect(button, &QToolButton::clicked, this, [this] { createFolder(); });
            _newFolderButtons.push_back(button);
            row->addWidget(button);
        }
        if (canUpload()) {
            QToolButton* button = actionButton(QStringLiteral("Carica file"), QStyle::SP_ArrowUp);
            connect(button, &QToolButton::clicked, this, [this] { uploadFile(); });
            _uploadButtons.push_back(button);
            row->addWidget(button);
        }
        QToolButton* button = actionButton(QStringLiteral("Aggiorna"), QStyle::SP_BrowserReload);
        connect(button, &QToolButton::clicked, this, [this] { loadEntries(); });
        _refreshButtons.push_back(button);
        row->addWidget(button);
    };

    if (!embedded) {
        auto* appBar = new QFrame;
        appBar->setObjectName(QStringLiteral("cloudAppBar"));
        auto* barRow = new QHBoxLayout(appBar);
        barRow->setContentsMargins(16, 8, 8, 8);
        auto* titles = new QVBoxLayout;
        titles->setSpacing(0);
        auto* title = plainLabel(QStringLiteral("Cloud"));
        QFont titleFont = title->font();
        titleFont.setPointSizeF(titleFont.pointSizeF() * 1.4);
        titleFont.setWeight(QFont::DemiBold);
        title->setFont(titleFont);
        _appBarLabel = new ElidedLabel(_options.label);
        titles->addWidget(title);
        titles->addWidget(_appBarLabel);
        barRow->addLayout(titles, 1);
        addActions(barRow);
        outer->addWidget(appBar);
    }

    _progress = new QProgressBar;
    _progress->setRange(0, 0);
    _progress->setTextVisible(false);
    _progress->setFixedHeight(4);
    auto* progressSlot = new QWidget;
    progressSlot->setFixedHeight(4);
    auto* progressLayout = new QVBoxLayout(progressSlot);
    progressLayout->setContentsMargins(0, 0, 0, 0);
    progressLayout->addWidget(_progress);
    outer->addWidget(progressSlot);

    auto* centring = new QHBoxLayout;
    centring->setContentsMargins(0, 0, 0, 0);
    auto* content = new QWidget;
    content->setMaximumWidth(maxContentWidth);
    centring->addStretch(0);
    centring->addWidget(content, 1);
    centring->addStretch(0);
    outer->addLayout(centring, 1);

    const int margin = embedded ? 8 : 24;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(margin, margin, margin, margin);
    column->setSpacing(embedded ? 6 : 12);

    auto* titleRow = new QHBoxLayout;
    auto* sharedIcon = new QLabel;
    sharedIcon->setPixmap(style()->standardIcon(QStyle::SP_DriveNetIcon).pixmap(24, 24));
    titleRow->addWidget(sharedIcon);
    _titleLabel = new ElidedLabel(tenantFilesLabel());
    QFont titleFont = _titleLabel->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.15);
    titleFont.setWeight(QFont::DemiBold);
    _titleLabel->setFont(titleFont);
    titleRow->addWidget(_titleLabel, 1);
    _countLabel = plainLabel(QString());
    _countLabel->setStyleSheet(QStringLiteral("color: %1;").arg(secondaryText.name()));
    titleRow->addWidget(_countLabel);
    if (embedded) {
        addActions(titleRow);
    }
    column->addLayout(titleRow);

    auto* crumbs = new QScrollArea;
    crumbs->setFrameShape(QFrame::NoFrame);
    crumbs->setWidgetResizable(true);
    crumbs->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    crumbs->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    crumbs->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* crumbsContent = new QWidget;
    _breadcrumbLayout = new QHBoxLayout(crumbsContent);
    _breadcrumbLayout->setContentsMargins(0, 0, 0, 0);
    _breadcrumbLayout->setSpacing(2);
    crumbs->setWidget(crumbsContent);
    crumbs->setFixedHeight(crumbsContent->sizeHint().height() + 18);
    column->addWidget(crumbs);

    _errorBox = new QFrame;
    _errorBox->setObjectName(QStringLiteral("cloudError"));
    _errorBox->setStyleSheet(QStringLiteral("#cloudError { background: %1; border-radius: 8px; } #cloudError QLabel { color: %2; }")
                                 .arg(errorContainer.name(), onErrorContainer.name()));
    auto* errorRow = new QHBoxLayout(_errorBox);
    errorRow->setContentsMargins(12, 8, 8, 8);
    auto* errorIcon = new QLabel;
    errorIcon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxCritical).pixmap(20, 20));
    errorRow->addWidget(errorIcon, 0, Qt::AlignTop);
    _errorLabel = plainLabel(QString());
    _errorLabel->setWordWrap(true);
    errorRow->addWidget(_errorLabel, 1);
    _retryButton = new QPushButton(QStringLiteral("Riprova"));
    _retryButton->setFlat(true);
    _retryButton->setStyleSheet(QStringLiteral("color: %1; font-weight: 600;").arg(errorColour.name()));
    connect(_retryButton, &QPushButton::clicked, this, [this] { loadEntries(); });
    errorRow->addWidget(_retryButton, 0, Qt::AlignVCenter);
    _errorBox->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    column->addWidget(_errorBox);
    // While the error shows, the listing area stays empty below the box.
    _errorFiller = new QWidget;
    column->addWidget(_errorFiller, 1);

    // The header's columns line up with the rows': same margins, icon, gaps and the list's scroll bar.
    _columnHeader = new QWidget;
    auto* header = new QHBoxLayout(_columnHeader);
    header->setContentsMargins(rowMargin + rowIconSize + rowSpacing, 0,
                               rowMargin + style()->pixelMetric(QStyle::PM_ScrollBarExtent), 0);
    header->setSpacing(0);
    const auto headerLabel = [](const QString& text) {
        auto* label = plainLabel(text);
        label->setStyleSheet(QStringLiteral("color: %1; font-weight: 600;").arg(secondaryText.name()));
        return label;
    };
    header->addWidget(headerLabel(QStringLiteral("Nome")), 1);
    header->addSpacing(rowSpacing);
    QLabel* modified = headerLabel(QStringLiteral("Modificato"));
    modified->setFixedWidth(dateColumnWidth);
    header->addWidget(modified);
    QLabel* size = headerLabel(QStringLiteral("Dimensione"));
    size->setFixedWidth(sizeColumnWidth);
    size->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    header->addWidget(size);
    header->addSpacing(columnGap + rowSpacing + actionsColumnWidth);
    column->addWidget(_columnHeader);

    _emptyView = new QWidget;
    auto* emptyLayout = new QVBoxLayout(_emptyView);
    emptyLayout->addStretch(1);
    auto* emptyIcon = new QLabel;
    emptyIcon->setPixmap(style()->standardIcon(QStyle::SP_DirIcon).pixmap(48, 48));
    emptyIcon->setAlignment(Qt::AlignCenter);
    emptyLayout->addWidget(emptyIcon);
    auto* emptyText = plainLabel(QStringLiteral("Questa cartella è vuota"));
    emptyText->setAlignment(Qt::AlignCenter);
    emptyText->setStyleSheet(QStringLiteral("color: %1;").arg(secondaryText.name()));
    emptyLayout->addWidget(emptyText);
    emptyLayout->addStretch(1);
    column->addWidget(_emptyView, 1);

    _listArea = new QScrollArea;
    _listArea->setFrameShape(QFrame::NoFrame);
    _listArea->setWidgetResizable(true);
    _listArea->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    _listArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* rows = new QWidget;
    _rowsLayout = new QVBoxLayout(rows);
    _rowsLayout->setContentsMargins(0, 0, 0, 0);
    _rowsLayout->setSpacing(0);
    _rowsLayout->addStretch(1);
    _listArea->setWidget(rows);
    column->addWidget(_listArea, 1);

    _snackBar = plainLabel(QString(), this);
    _snackBar->setStyleSheet(
        QStringLiteral("background: #323232; color: white; padding: 12px 16px; border-radius: 4px;"));
    _snackBar->hide();
    _snackBarTimer = new QTimer(this);
    _snackBarTimer->setSingleShot(true);
    connect(_snackBarTimer, &QTimer::timeout, _snackBar, &QLabel::hide);
}

void CloudScreen::rebuildBreadcrumbs()
{
    const QString key = tenantFilesLabel() + QChar(0) + _pathSegments.join(QChar(0));
    if (key == _breadcrumbKey) {
        return;
    }
    _breadcrumbKey = key;
    clearLayout(_breadcrumbLayout);
    const auto crumb = [this](QString text, bool enabled, int depth) {
        // Outside names on a button: "&" would turn into a shortcut mark.
        auto* button = new QPushButton(text.replace(QLatin1Char('&'), QStringLiteral("&&")));
        button->setFlat(true);
        button->setEnabled(enabled);
        button->setCursor(Qt::PointingHandCursor);
        connect(button, &QPushButton::clicked, this, [this, depth] { navigateTo(depth); });
        _breadcrumbLayout->addWidget(button);
    };
    crumb(tenantFilesLabel(), !_pathSegments.isEmpty(), 0);
    for (int i = 0; i < _pathSegments.size(); ++i) {
        auto* chevron = plainLabel(QStringLiteral("›"));
        chevron->setStyleSheet(QStringLiteral("color: %1;").arg(secondaryText.name()));
        _breadcrumbLayout->addWidget(chevron);
        crumb(_pathSegments[i], i + 1 < _pathSegments.size(), i + 1);
    }
    _breadcrumbLayout->addStretch(1);
}

QWidget* CloudScreen::entryRow(const ZembraCloudEntry& entry, bool compact)
{
    auto* row = new EntryRow([this, entry] {
        if (entry.isFolder) {
            openFolder(entry);
        } else {
            downloadFile(entry);
        }
    });
    row->setAccessibleName(entry.name);
    row->setMinimumHeight(rowMinHeight);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(rowMargin, 4, rowMargin, 4);
    layout->setSpacing(rowSpacing);
    auto* icon = new QLabel;
    icon->setFixedWidth(rowIconSize);
    icon->setPixmap(style()->standardIcon(entry.isFolder ? QStyle::SP_DirIcon : QStyle::SP_FileIcon)
                        .pixmap(rowIconSize, rowIconSize));
    layout->addWidget(icon);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(0);
    texts->addWidget(new ElidedLabel(entry.name));
    if (compact) {
        auto* second = plainLabel(entry.isFolder ? QStringLiteral("Cartella")
                                                 : formatSize(entry.sizeBytes) + QStringLiteral(" · ")
                                                       + formatUpdated(entry.updated));
        second->setObjectName(QStringLiteral("cloudEntryDetail"));
        second->setStyleSheet(QStringLiteral("color: %1;").arg(secondaryText.name()));
        texts->addWidget(second);
    }
    layout->addLayout(texts, 1);

    if (!compact) {
        auto* columns = new QHBoxLayout;
        columns->setSpacing(0);
        auto* date = plainLabel(formatUpdated(entry.updated));
        date->setFixedWidth(dateColumnWidth);
        columns->addWidget(date);
        auto* size = plainLabel(entry.isFolder ? QStringLiteral("—") : formatSize(entry.sizeBytes));
        size->setFixedWidth(sizeColumnWidth);
        size->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        columns->addWidget(size);
        columns->addSpacing(columnGap);
        layout->addLayout(columns);
    }

    auto* actions = new QWidget;
    actions->setFixedWidth(compact ? QWIDGETSIZE_MAX : actionsColumnWidth);
    auto* actionsLayout = new QHBoxLayout(actions);
    actionsLayout->setContentsMargins(0, 0, 0, 0);
    actionsLayout->setSpacing(4);
    actionsLayout->addStretch(1);
    if (entry.isFolder) {
        auto* chevron = plainLabel(QStringLiteral("›"));
        chevron->setStyleSheet(QStringLiteral("font-size: 18px; color: %1;").arg(secondaryText.name()));
        actionsLayout->addWidget(chevron);
    } else {
        QToolButton* download = actionButton(QStringLiteral("Scarica"), QStyle::SP_DialogSaveButton);
        connect(download, &QToolButton::clicked, this, [this, entry] { downloadFile(entry); });
        _rowButtons.push_back(download);
        actionsLayout->addWidget(download);
        if (!_options.readOnly) {
            QToolButton* remove = actionButton(QStringLiteral("Elimina"), QStyle::SP_TrashIcon);
            connect(remove, &QToolButton::clicked, this, [this, entry] { deleteFile(entry); });
            _rowButtons.push_back(remove);
            actionsLayout->addWidget(remove);
        }
    }
    layout->addWidget(actions);
    return row;
}

void CloudScreen::rebuildRows()
{
    clearLayout(_rowsLayout);
    _rowButtons.clear();
    _moreButton = nullptr;
    const bool compact = isCompact();
    for (size_t i = 0; i < _entries.size(); ++i) {
        if (i > 0) {
            _rowsLayout->addWidget(divider());
        }
        _rowsLayout->addWidget(entryRow(_entries[i], compact));
    }
    if (_nextPageToken) {
        _rowsLayout->addWidget(divider());
        _moreButton = new QPushButton(QStringLiteral("Carica altri elementi"));
        _moreButton->setFlat(true);
        connect(_moreButton, &QPushButton::clicked, this, [this] { loadEntries(true); });
        _rowsLayout->addWidget(_moreButton, 0, Qt::AlignHCenter);
    }
    _rowsLayout->addStretch(1);
    _rowsCompact = compact;
    _rowsDirty = false;
}

void CloudScreen::refresh()
{
    const bool loading = isLoading();
    _progress->setVisible(loading || _busy);
    if (_appBarLabel) {
        _appBarLabel->setText(_options.label);
    }
    _titleLabel->setText(tenantFilesLabel());
    _countLabel->setText(QString::number(_entries.size()) + (_nextPageToken ? QStringLiteral("+") : QString())
                         + QStringLiteral(" elementi"));
    for (QToolButton* button : _newFolderButtons) {
        button->setEnabled(!_busy);
    }
    for (QToolButton* button : _uploadButtons) {
        button->setEnabled(!_busy);
    }
    for (QToolButton* button : _refreshButtons) {
        button->setEnabled(!loading && !_busy);
    }
    rebuildBreadcrumbs();

    _errorBox->setVisible(_error.has_value());
    _errorFiller->setVisible(_error.has_value());
    _errorLabel->setText(_error.value_or(QString()));
    _retryButton->setEnabled(!loading);

    const bool compact = isCompact();
    _columnHeader->setVisible(!_entries.empty() && !compact && (!_options.embedded || height() >= headerMinHeight));
    const bool showEmpty = !_error && _entries.empty() && !loading;
    _emptyView->setVisible(showEmpty);
    _listArea->setVisible(!_error && !showEmpty);
    if (_rowsDirty || compact != _rowsCompact) {
        rebuildRows();
    }
    for (QToolButton* button : _rowButtons) {
        button->setEnabled(!_busy);
    }
    if (_moreButton) {
        _moreButton->setEnabled(!loading);
    }
}

void CloudScreen::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    refresh();
}

}  // namespace zembra
