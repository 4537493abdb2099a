#pragma once
// The Convert dialog's recipe row: the saved recipes, "Save as...", "Delete", and a mark when the
// dialog's choices differ from the recipe chosen.

#include "engine/recipe.h"

#include <QWidget>
#include <functional>
#include <optional>

class QComboBox;
class QLabel;
class QPushButton;

namespace pixmill {

class TRecipeBar : public QWidget {
    Q_OBJECT
public:
    explicit TRecipeBar(QWidget* parent = nullptr);

    // The dialog's choices as a recipe, and how a chosen recipe sets them.
    std::function<TRecipe()> Current;
    std::function<void(const TRecipe&)> Apply;
    // Asks for the name to save under; a text box by default, replaced in tests. "" cancels.
    std::function<QString(QWidget*, const QString& suggested)> AskName;

    // Fills the list from the recipes folder (writing the default recipes the first time) and
    // selects name without applying it: the dialog opens with the choices it was left with.
    void Reload(const QString& name = {});
    // The recipe chosen, by name; "" when none.
    QString Chosen() const;
    // Its file, for a command line; "" when none is chosen.
    std::string ChosenPath() const;
    // Whether the dialog's choices are those of the chosen recipe.
    bool Unchanged() const;
    // Shows or hides the mark.
    void UpdateMark();

    QComboBox* List;
    QLabel* Changed; // "(changed)"
    QLabel* Description; // what the chosen recipe does, under the row
    QPushButton* SaveButton;
    QPushButton* DeleteButton;

private:
    void Choose(int index);
    void SaveAs();
    void Delete();
    bool Read(const std::string& path, TRecipe& recipe);
    void UpdateDescription();

    std::optional<TRecipe> Loaded; // the chosen recipe as it was read
};

} // namespace pixmill
