/*
 * Shows a chosen colour as the button's background and opens the standard colour dialog on click.
 * The chosen colour is stored as a TColor and reported through OnChanged.
 */
#include "colorbutton.h"

#include <QColorDialog>

namespace pixmill {

TColorButton::TColorButton(TColor color, QWidget* parent) : QPushButton(parent), Value(color)
{
    setMinimumWidth(60);
    SetColor(color);
    connect(this, &QPushButton::clicked, this, &TColorButton::Choose);
}

void TColorButton::SetColor(TColor c)
{
    // The TColor keeps red in the low byte, green in bits 8 to 15 and blue in bits 16 to 23; the
    // top byte is dropped. So 0x123456 shows as #563412.
    Value = c & 0xFFFFFF;
    const QColor q(int(Value & 0xFF), int((Value >> 8) & 0xFF), int((Value >> 16) & 0xFF));
    setStyleSheet(QString("background-color: %1; border: 1px solid gray; min-height: 18px;").arg(q.name()));
    setToolTip(q.name());
    if (OnChanged)
        OnChanged();
}

void TColorButton::Choose()
{
    const QColor start(int(Value & 0xFF), int((Value >> 8) & 0xFF), int((Value >> 16) & 0xFF));
    const QColor c = QColorDialog::getColor(start, this);
    if (c.isValid())
        SetColor(TColor(c.red()) | (TColor(c.green()) << 8) | (TColor(c.blue()) << 16));
}

}  // namespace pixmill
