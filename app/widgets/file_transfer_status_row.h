#pragma once

#include "app/services/session/transfer/peer_file_transfer.h"

#include <QWidget>

class QLabel;
class QProgressBar;

namespace zembra {

// One transfer as a row: a download icon, "<phase>: <name>" over a thin bar, and the percentage.
class FileTransferStatusRow : public QWidget {
    Q_OBJECT

public:
    explicit FileTransferStatusRow(QWidget* parent = nullptr);

    void setProgress(const FileTransferProgress& progress);

    QString labelText() const { return _fullLabel; }
    QString percentText() const;
    QProgressBar* bar() const { return _bar; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void elideLabel();

    QString _fullLabel;
    QLabel* _label;
    QProgressBar* _bar;
    QLabel* _percent;
};

}  // namespace zembra
