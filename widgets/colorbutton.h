#pragma once
// A button that shows its colour and lets the user pick another.

#include <QPushButton>

#include "imaging/core/ietypes.h"

namespace pixmill {

class TColorButton : public QPushButton {
public:
    explicit TColorButton(TColor color, QWidget* parent = nullptr);
    TColor Color() const { return Value; }
    void SetColor(TColor c);

private:
    void Choose();
    TColor Value;
};

}  // namespace pixmill
