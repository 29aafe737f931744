// TCheckBox: a check box that toggles on a click anywhere inside it, caption or not. The main
// window's batch switch has no caption of its own; the group box title beside it names it.
#pragma once

#include <QCheckBox>

namespace orvane::widgets {

class TCheckBox : public QCheckBox {
    Q_OBJECT

public:
    using QCheckBox::QCheckBox;

protected:
    bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }
};

}  // namespace orvane::widgets
