#pragma once

#include "app/services/cloud/zembra_cloud_files_api.h"
#include "platform/dialogs/file_dialogs.h"

#include <QPointer>
#include <QWidget>
#include <memory>
#include <optional>
#include <vector>

class QLabel;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;
class QHBoxLayout;

namespace zembra {

// The tenant's shared cloud folder tree: one folder at a time with breadcrumbs back to the root,
// pages of large folders, download into a chosen folder, upload into the shown folder, new
// folders and deletion of files. A page of its own with an app bar, or embedded in another screen.
class CloudScreen : public QWidget {
    Q_OBJECT

public:
    struct Options {
        QString tenantId{};
        // Shown after "Files di ".
        QString label{};
        ZembraCloudIdTokenProvider idTokenProvider{};
        // Inside another screen: no app bar, the actions in the title row, tighter spacing.
        bool embedded = false;
        // Hides "Nuova cartella" and the delete buttons.
        bool readOnly = false;
        // Allows upload although readOnly is set.
        bool allowUpload = false;
        // Lent; the desktop's file dialogs over this screen when none.
        FileDialogs* fileDialogs = nullptr;
        // The build settings when empty.
        QString storageBaseUrl{};
        QString bucket{};
    };

    // Below this width the rows are compact and the column header is hidden.
    static constexpr int compactWidth = 700;
    // The content's widest extent; wider screens centre it.
    static constexpr int maxContentWidth = 1120;
    // Embedded, the column header needs this much height.
    static constexpr int headerMinHeight = 280;

    explicit CloudScreen(Options options, QWidget* parent = nullptr);
    ~CloudScreen() override;

    // Shows another tenant's tree from its root, with a client of its own: nothing of the
    // previous tenant's listing or client is used again.
    void setTenant(QString tenantId, QString label);

    static QString formatSize(qint64 bytes);
    static QString formatUpdated(const std::optional<QDateTime>& time);

    const std::vector<ZembraCloudEntry>& entries() const { return _entries; }
    QStringList pathSegments() const { return _pathSegments; }
    std::optional<QString> error() const { return _error; }
    bool isLoading() const { return _loadingGeneration == _generation; }
    bool isBusy() const { return _busy; }
    bool isCompact() const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    std::shared_ptr<ZembraCloudFilesApi> api();
    QString currentPath() const;
    QString tenantFilesLabel() const;
    bool canUpload() const;

    QCoro::Task<void> loadEntries(bool append = false);
    void openFolder(const ZembraCloudEntry& entry);
    void navigateTo(int depth);
    void showFolder(QStringList segments);
    QCoro::Task<void> runOperation(std::function<QCoro::Task<void>()> action);
    QCoro::Task<void> downloadFile(ZembraCloudEntry entry);
    QCoro::Task<void> deleteFile(ZembraCloudEntry entry);
    QCoro::Task<void> uploadFile();
    QCoro::Task<void> createFolder();
    void showMessage(const QString& text);

    void buildLayout();
    QToolButton* actionButton(const QString& tooltip, int icon);
    void refresh();
    void rebuildBreadcrumbs();
    void rebuildRows();
    QWidget* entryRow(const ZembraCloudEntry& entry, bool compact);

    Options _options;
    std::shared_ptr<ZembraCloudFilesApi> _api;
    std::unique_ptr<FileDialogs> _ownDialogs;
    QStringList _pathSegments;
    std::vector<ZembraCloudEntry> _entries;
    std::optional<QString> _nextPageToken;
    std::optional<QString> _error;
    // Every change of folder or tenant starts a new generation; a listing of an older one is
    // dropped when it arrives, so old entries never show under new breadcrumbs.
    quint64 _generation = 0;
    std::optional<quint64> _loadingGeneration;
    bool _busy = false;
    bool _rowsCompact = false;
    bool _rowsDirty = true;
    QString _breadcrumbKey;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);

    QProgressBar* _progress = nullptr;
    QLabel* _appBarLabel = nullptr;
    QLabel* _titleLabel = nullptr;
    QLabel* _countLabel = nullptr;
    std::vector<QToolButton*> _newFolderButtons;
    std::vector<QToolButton*> _uploadButtons;
    std::vector<QToolButton*> _refreshButtons;
    QHBoxLayout* _breadcrumbLayout = nullptr;
    QWidget* _errorBox = nullptr;
    QWidget* _errorFiller = nullptr;
    QLabel* _errorLabel = nullptr;
    QPushButton* _retryButton = nullptr;
    QWidget* _columnHeader = nullptr;
    QWidget* _emptyView = nullptr;
    QScrollArea* _listArea = nullptr;
    QVBoxLayout* _rowsLayout = nullptr;
    std::vector<QToolButton*> _rowButtons;
    QPushButton* _moreButton = nullptr;
    QLabel* _snackBar = nullptr;
    QTimer* _snackBarTimer = nullptr;
};

}  // namespace zembra
