/*
 * Places items left to right at their size hints and wraps when the next one would not fit.
 * setGeometry() runs the pass to move the items, heightForWidth() runs the same pass only to
 * measure, so both agree on the line breaks.
 */
#include "app/widgets/flow_layout.h"

#include <QWidget>
#include <vector>

namespace zembra {

FlowLayout::FlowLayout(QWidget* parent, int spacing) : QLayout(parent), _gap(spacing)
{
    setContentsMargins(0, 0, 0, 0);
}

FlowLayout::~FlowLayout()
{
    // The layout owns its items; takeAt(0) returns null once the list is empty, which ends the
    // loop.
    while (QLayoutItem* item = takeAt(0)) {
        delete item;
    }
}

void FlowLayout::addItem(QLayoutItem* item)
{
    _items.append(item);
}

QLayoutItem* FlowLayout::takeAt(int index)
{
    return index >= 0 && index < _items.size() ? _items.takeAt(index) : nullptr;
}

QSize FlowLayout::minimumSize() const
{
    QSize size;
    for (const QLayoutItem* item : _items) {
        size = size.expandedTo(item->minimumSize());
    }
    const QMargins margins = contentsMargins();
    return size + QSize(margins.left() + margins.right(), margins.top() + margins.bottom());
}

void FlowLayout::setGeometry(const QRect& rect)
{
    QLayout::setGeometry(rect);
    _layout(rect, true);
}

int FlowLayout::_layout(const QRect& rect, bool apply) const
{
    const QRect area = rect.marginsRemoved(contentsMargins());
    int x = area.x();
    int y = area.y();
    int lineHeight = 0;
    // Items wait here until their line ends, because centring needs its final height.
    std::vector<std::pair<QLayoutItem*, QPoint>> line;
    // Items of one line share its middle.
    auto placeLine = [&] {
        if (apply) {
            for (const auto& [item, at] : line) {
                const QSize hint = item->sizeHint();
                item->setGeometry(QRect(QPoint(at.x(), at.y() + (lineHeight - hint.height()) / 2), hint));
            }
        }
        line.clear();
    };
    for (QLayoutItem* item : _items) {
        if (item->widget() && item->widget()->isHidden()) {
            continue;
        }
        const QSize hint = item->sizeHint();
        // QRect::right() is one less than the true edge. With width 100, gap 6 and hints 50 and
        // 44, the second item ends at exactly 100 and stays. An item too wide for an empty line is
        // placed anyway.
        if (x + hint.width() > area.right() + 1 && lineHeight > 0) {
            placeLine();
            x = area.x();
            y += lineHeight + _gap;
            lineHeight = 0;
        }
        line.emplace_back(item, QPoint(x, y));
        x += hint.width() + _gap;
        lineHeight = std::max(lineHeight, hint.height());
    }
    placeLine();
    return y + lineHeight - rect.y() + contentsMargins().bottom();
}

}  // namespace zembra
