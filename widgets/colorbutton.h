#pragma once
// A button that shows its colour and lets the user pick another.

#include <QPushButton>
#include <functional>

#include "imaging/core/ietypes.h"

namespace pixmill {

class TColorButton : public QPushButton {
public:
    explicit TColorButton(TColor color, QWidget* parent = nullptr);
    TColor Color() const { return Value; }
    void SetColor(TColor c);
    // Called when the colour changes.
    std::function<void()> OnChanged;

private:
    void Choose();
    TColor Value;
};

}  // namespace pixmill
