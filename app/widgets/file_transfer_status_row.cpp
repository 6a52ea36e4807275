#include "app/widgets/file_transfer_status_row.h"

#include "app/widgets/file_transfer_texts.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QStyle>
#include <QVBoxLayout>

namespace zembra {

namespace {

// The bar counts in thousandths so small files still move smoothly.
constexpr int kBarSteps = 1000;

}  // namespace

FileTransferStatusRow::FileTransferStatusRow(QWidget* parent) : QWidget(parent)
{
    auto* icon = new QLabel;
    icon->setPixmap(style()->standardIcon(QStyle::SP_ArrowDown).pixmap(20, 20));
    _label = new QLabel;
    _label->setTextFormat(Qt::PlainText);
    // The ignored width hint keeps a long name from widening the row; the label takes what the
    // layout leaves.
    _label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    _bar = new QProgressBar;
    _bar->setTextVisible(false);
    _bar->setFixedHeight(3);
    _percent = new QLabel;
    _percent->setTextFormat(Qt::PlainText);

    auto* column = new QVBoxLayout;
    column->setSpacing(4);
    column->addWidget(_label);
    column->addWidget(_bar);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    layout->addWidget(icon);
    layout->addLayout(column, 1);
    layout->addWidget(_percent);
}

void FileTransferStatusRow::setProgress(const FileTransferProgress& progress)
{
    _fullLabel = fileTransferPhaseWord(progress.phase, progress.outgoing) + QStringLiteral(": ") + progress.name;
    elideLabel();
    switch (progress.phase) {
    case FileTransferPhase::waitingForApproval:
        _bar->setRange(0, 0);  // indeterminate
        break;
    case FileTransferPhase::transferring:
    case FileTransferPhase::completed:
        _bar->setRange(0, kBarSteps);
        // A fraction of 0.25 gives 250 steps; the cast cuts off any remainder.
        _bar->setValue(int(progress.fraction() * kBarSteps));
        break;
    case FileTransferPhase::failed:
        _bar->setRange(0, kBarSteps);
        // Failure empties the bar, while the percentage still follows the reported fraction.
        _bar->setValue(0);
        break;
    }
    _percent->setText(fileTransferPercentText(progress.fraction()));
}

QString FileTransferStatusRow::percentText() const
{
    return _percent->text();
}

void FileTransferStatusRow::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    elideLabel();
}

void FileTransferStatusRow::elideLabel()
{
    // Cut from the full text, not the shown one, so a wider row brings hidden letters back.
    _label->setText(_label->fontMetrics().elidedText(_fullLabel, Qt::ElideRight, std::max(0, _label->width())));
    _label->setToolTip(_fullLabel);
}

}  // namespace zembra
