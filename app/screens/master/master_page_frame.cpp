#include "app/screens/master/master_page_frame.h"

#include "app/theme/zembra_theme.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace zembra {

MasterPageFrame::MasterPageFrame(const QString& title, QWidget* parent) : QWidget(parent)
{
    auto* page = new QWidget;
    auto* pageLayout = new QVBoxLayout(page);
    pageLayout->setContentsMargins(0, 0, 0, 0);
    pageLayout->setSpacing(0);

    auto* bar = new QFrame;
    bar->setProperty("appBar", true);
    bar->setFixedHeight(56);
    auto* barLayout = new QHBoxLayout(bar);
    barLayout->setContentsMargins(16, 0, 8, 0);
    QLabel* heading = plainLabel(title);
    heading->setWordWrap(false);
    QFont font = heading->font();
    font.setPointSizeF(font.pointSizeF() * 1.4);
    font.setWeight(QFont::DemiBold);
    heading->setFont(font);
    barLayout->addWidget(heading, 1);
    _actions = new QHBoxLayout;
    _actions->setSpacing(8);
    barLayout->addLayout(_actions);
    pageLayout->addWidget(bar);

    // One card, not wider than reads well, in the middle of the page.
    auto* body = new QHBoxLayout;
    body->setContentsMargins(24, 24, 24, 24);
    body->addStretch(1);
    auto* card = new QFrame;
    card->setProperty("card", true);
    card->setMinimumWidth(420);
    card->setMaximumWidth(520);
    _column = new QVBoxLayout(card);
    _column->setContentsMargins(24, 24, 24, 24);
    _column->setSpacing(12);
    body->addWidget(card, 0, Qt::AlignTop);
    body->addStretch(1);
    pageLayout->addLayout(body);
    pageLayout->addStretch(1);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new ZembraThemeScope({.child = page}));
}

QLabel* MasterPageFrame::plainLabel(const QString& text)
{
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

QLabel* MasterPageFrame::errorLabel()
{
    QLabel* label = plainLabel();
    label->setStyleSheet(QStringLiteral("color: #EF6C00;"));
    label->hide();
    return label;
}

QLabel* MasterPageFrame::greyLabel(const QString& text)
{
    QLabel* label = plainLabel(text);
    label->setStyleSheet(QStringLiteral("color: #647386; font-size: 12px;"));
    return label;
}

}  // namespace zembra
