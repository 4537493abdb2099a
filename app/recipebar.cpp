/*
 * Keeps the Convert dialog's recipe list in step with the recipe files and the dialog's choices.
 * Item 0 is "(none)"; each other item carries a recipe's name as text, its file path as data and
 * its description as tooltip. Loaded holds the recipe last read for the chosen item, and Unchanged
 * compares it with the dialog's choices from the Current hook to drive the "(changed)" mark.
 * Choose applies a recipe through Apply while Reload only selects one; SaveAs and Delete change
 * the files and then rebuild the list through Reload.
 */
#include "recipebar.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>
#include <QSignalBlocker>

namespace pixmill {

namespace {

// What decides whether the dialog still holds the recipe: the description is the recipe's own, and
// a recipe that pins no folder runs into whichever folder the dialog shows.
std::string ComparedText(TRecipe current, const TRecipe& chosen)
{
    // current is a copy: taking the chosen description means descriptions never count as a
    // difference, and clearing the folder when the recipe names none lets any output folder match.
    current.Description = chosen.Description;
    if (chosen.Job.OutputFolder.empty())
        current.Job.OutputFolder.clear();
    return RecipeText(current);
}

} // namespace

TRecipeBar::TRecipeBar(QWidget* parent) : QWidget(parent)
{
    List = new QComboBox(this);
    List->setObjectName("RecipeList");
    List->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    List->setMinimumContentsLength(20);
    Changed = new QLabel("(changed)", this);
    Changed->setToolTip("The choices below differ from the recipe: \"Save as...\" keeps them");
    Changed->setVisible(false);
    SaveButton = new QPushButton("Save as...", this);
    DeleteButton = new QPushButton("Delete", this);
    Description = new QLabel(this);
    Description->setObjectName("RecipeDescription");
    Description->setWordWrap(true);
    Description->setEnabled(false); // shown in the muted colour of a hint
    // Two lines always, so that choosing a recipe never makes the dialog scroll.
    Description->setMinimumHeight(2 * Description->fontMetrics().lineSpacing());
    Description->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    auto* row = new QHBoxLayout;
    column->addLayout(row);
    column->addWidget(Description);
    auto* label = new QLabel("&Recipe:", this);
    label->setBuddy(List);
    row->addWidget(label);
    row->addWidget(List, 1);
    row->addWidget(Changed);
    row->addWidget(SaveButton);
    row->addWidget(DeleteButton);
    // Returns the trimmed name, or "" on cancel, which SaveAs takes as giving up.
    AskName = [](QWidget* owner, const QString& suggested) {
        bool ok = false;
        const QString name
            = QInputDialog::getText(owner, "Save recipe", "Save the choices as the recipe:", QLineEdit::Normal, suggested, &ok);
        return ok ? name.trimmed() : QString();
    };
    // activated fires only on a user choice, not on setCurrentIndex, so Reload and the resets in
    // Choose never apply a recipe.
    connect(List, &QComboBox::activated, this, [this](int index) { Choose(index); });
    connect(SaveButton, &QPushButton::clicked, this, [this] { SaveAs(); });
    connect(DeleteButton, &QPushButton::clicked, this, [this] { Delete(); });
}

void TRecipeBar::Reload(const QString& name)
{
    const QSignalBlocker quiet(List);
    List->clear();
    List->addItem("(none)");
    for (const TRecipeEntry& e : ListRecipes()) {
        List->addItem(QString::fromStdString(e.Name), QString::fromStdString(e.Path));
        List->setItemData(List->count() - 1, QString::fromStdString(e.Description), Qt::ToolTipRole);
    }
    // findText gives -1 for a name not in the list and max turns that into "(none)", so the name
    // of a recipe no longer on disk selects item 0.
    const int at = name.isEmpty() ? 0 : List->findText(name, Qt::MatchExactly | Qt::MatchCaseSensitive);
    List->setCurrentIndex(std::max(0, at));
    Loaded.reset();
    TRecipe recipe;
    // A recipe that is listed but cannot be read falls back to "(none)" after Read has shown why.
    if (at > 0 && Read(ChosenPath(), recipe))
        Loaded = std::move(recipe);
    else
        List->setCurrentIndex(0);
    DeleteButton->setEnabled(List->currentIndex() > 0);
    UpdateMark();
}

void TRecipeBar::UpdateDescription()
{
    Description->setText(Loaded ? QString::fromStdString(Loaded->Description)
                                : QString("A recipe sets every choice below at once; \"Save as...\" keeps yours."));
}

QString TRecipeBar::Chosen() const
{
    return List->currentIndex() > 0 ? List->currentText() : QString();
}

std::string TRecipeBar::ChosenPath() const
{
    return List->currentIndex() > 0 ? List->currentData().toString().toStdString() : std::string();
}

bool TRecipeBar::Unchanged() const
{
    // False with no recipe chosen or no Current hook; otherwise both sides are turned into recipe
    // text and compared as strings.
    return Loaded && Current && ComparedText(Current(), *Loaded) == RecipeText(*Loaded);
}

void TRecipeBar::UpdateMark()
{
    Changed->setVisible(Loaded && !Unchanged());
    UpdateDescription();
}

bool TRecipeBar::Read(const std::string& path, TRecipe& recipe)
{
    std::vector<std::string> warnings;
    std::string error;
    if (!LoadRecipe(path, recipe, warnings, error)) {
        QMessageBox::critical(this, "Error", "The recipe cannot be used: " + QString::fromStdString(error));
        return false;
    }
    // Unknown choices are only reported; the recipe is still used.
    if (!warnings.empty()) {
        QString text = "The recipe holds choices this version does not know; they are left out:\n";
        for (const std::string& w : warnings)
            text += "\n" + QString::fromStdString(w);
        QMessageBox::warning(this, "Recipe", text);
    }
    return true;
}

void TRecipeBar::Choose(int index)
{
    // Cleared first, so a failed read leaves no recipe behind; set only after Apply, so anything
    // Apply sets off still sees none loaded.
    Loaded.reset();
    DeleteButton->setEnabled(index > 0);
    TRecipe recipe;
    if (index > 0 && Read(ChosenPath(), recipe)) {
        if (Apply)
            Apply(recipe);
        Loaded = std::move(recipe);
    } else if (index > 0) {
        // Back to "(none)" without signals, as the read failed and the dialog's choices were left
        // as they were.
        const QSignalBlocker quiet(List);
        List->setCurrentIndex(0);
        DeleteButton->setEnabled(false);
    }
    UpdateMark();
}

void TRecipeBar::SaveAs()
{
    if (!Current || !AskName)
        return;
    const QString name = AskName(this, Chosen());
    if (name.isEmpty())
        return;
    if (const std::string problem = RecipeNameProblem(name.toStdString()); !problem.empty()) {
        QMessageBox::critical(this, "Error", "\"" + name + "\" cannot name a recipe: " + QString::fromStdString(problem));
        return;
    }
    // Index 0 is "(none)", so only an existing recipe of the same name asks to be replaced.
    if (List->findText(name, Qt::MatchExactly | Qt::MatchCaseSensitive) > 0
        && QMessageBox::question(this, "Confirm", "Replace the recipe \"" + name + "\"?", QMessageBox::Yes | QMessageBox::No)
            != QMessageBox::Yes)
        return;
    TRecipe recipe = Current();
    // Saving over the chosen recipe under its own name keeps its description; any other save takes
    // the description from Current.
    if (Loaded && Chosen() == name)
        recipe.Description = Loaded->Description;
    std::string error;
    if (!SaveRecipe(RecipesFolder() + name.toStdString() + ".ini", recipe, error)) {
        QMessageBox::critical(this, "Error", "Cannot save the recipe: " + QString::fromStdString(error));
        return;
    }
    // Selects the new file and reads it back as Loaded, which hides the mark.
    Reload(name);
}

void TRecipeBar::Delete()
{
    const QString name = Chosen();
    if (name.isEmpty()
        || QMessageBox::question(this, "Confirm", "Delete the recipe \"" + name + "\"?", QMessageBox::Yes | QMessageBox::No)
            != QMessageBox::Yes)
        return;
    std::string error;
    if (!DeleteRecipe(name.toStdString(), error))
        QMessageBox::critical(this, "Error", "Cannot delete the recipe: " + QString::fromStdString(error));
    // Rebuilt even when deleting failed, so the list shows what is on disk, with "(none)" chosen.
    Reload();
}

} // namespace pixmill
