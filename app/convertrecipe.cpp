// The Convert dialog's recipes and names: a recipe read from and set into the controls, the
// command line that runs the same, the live name preview and the question about shared names.
#include "convertdialog.h"

#include "batchcommand.h"
#include "recipebar.h"
#include "engine/nametemplate.h"
#include "engine/recipe.h"
#include "engine/settingsfile.h"
#include "imaging/io/formattable.h"
#include "widgets/colorbutton.h"

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QRadioButton>
#include <QSpinBox>
#include <QStandardPaths>
#include <filesystem>

namespace pixmill {

namespace fs = std::filesystem;

// Packs the current choices into a recipe, going through BuildJob so the recipe holds exactly the
// job OK would start.
TRecipe TConvertForm::CurrentRecipe() const
{
    TRecipe recipe;
    recipe.Job = BuildJob();
    if (recipe.Job.Destination != TDestinationRule::Folder && recipe.Job.Destination != TDestinationRule::Tree)
        recipe.Job.OutputFolder.clear();
    // The options of the chosen output format live in settings.ini rather than in controls, so
    // they are copied into the recipe's section for that format.
    if (const TIEOutputFormat* format = SelectedFormat(); format && !format->Section.empty())
        recipe.Job.Formats.Section(format->Section) = ReadFormatValues(*Settings, *format);
    return recipe;
}

void TConvertForm::ApplyRecipe(const TRecipe& recipe)
{
    const TConversionJob& job = recipe.Job;
    // Applying stays true until every control is set; the updates at the end then run once, with
    // the recipe complete.
    Applying = true;
    // A format or colour entry the list does not hold leaves the current choice as it is.
    if (const int at = FormatList->findData(job.FormatIndex); at >= 0) {
        FormatList->setCurrentIndex(at);
        // Runs before the colour mode and format options are applied, so the controls that follow
        // the format already match the recipe's format.
        FormatChanged();
    }
    if (const int at = ColorList->findText(ColorModeText(job.ColorMode)); at >= 0)
        ColorList->setCurrentIndex(at);
    if (const TIEOutputFormat* format = SelectedFormat(); format && !format->Section.empty()) {
        try {
            // A failure to store the format options is reported, but the rest of the recipe is
            // still applied.
            WriteFormatValues(*Settings, *format, job.Formats.For(*format));
        } catch (const std::exception& e) {
            QMessageBox::critical(this, "Error", e.what());
        }
    }
    // Through the controls' own clicks, so that the enabling rules hold.
    ResampleBox->setChecked(job.Resample);
    if (job.Resample) {
        if (job.ResizeMode != TResizeMode::Classic) {
            ByModeRadio->click();
            // The mode list starts with the first mode after Classic, in enum order, so enum value
            // 1 lands on entry 0.
            ModeList->setCurrentIndex(static_cast<int>(job.ResizeMode) - 1);
            EdgeSpin->setValue(job.Edge);
            BoxWidthSpin->setValue(job.BoxWidth);
            BoxHeightSpin->setValue(job.BoxHeight);
            OnlyShrinkBox->setChecked(job.OnlyShrink);
        } else if (job.SizeByPercent) {
            ByPercentRadio->click();
            PercentSpin->setValue(job.WidthOrPercent);
        } else {
            BySizeRadio->click();
            // The job of a framed thumbnail holds the picture's box; the dialog shows the canvas.
            const int frame = job.Frame ? 1 : 0;
            // With a frame, the shown side is one more than the job's: a job width of 199 shows as
            // 200. A width of 0 or less shows as 0.
            WidthEdit->setText(QString::number(job.WidthOrPercent > 0 ? job.WidthOrPercent + frame : 0));
            HeightEdit->setText(QString::number(job.Height > 0 ? job.Height + frame : 0));
            ThumbnailBox->setChecked(job.Thumbnail);
            // The frame box is only ticked together with the thumbnail box, whatever the recipe
            // says about the frame.
            FrameBox->setChecked(job.Thumbnail && job.Frame);
        }
    }
    FrameWidthSpin->setValue(job.FrameWidth);
    BackgroundColorButton->SetColor(job.ThumbnailBackground);
    FrameColorButton->SetColor(job.FrameColor);
    AutoOrientBox->setChecked(job.AutoOrient);
    FlattenBox->setChecked(job.FlattenTransparency);
    ToSrgbBox->setChecked(job.ToSrgb);
    // The entry is looked up by the policy's name; an unknown name gives -1, which max turns into
    // the first entry.
    MetadataList->setCurrentIndex(
        std::max(0, MetadataList->findData(QString::fromLatin1(MetadataPolicyName(job.Metadata)))));
    // The entries of the rule list follow the order of TDestinationRule.
    DestinationRuleList->setCurrentIndex(static_cast<int>(job.Destination));
    SubfolderEdit->setText(QString::fromStdString(job.Subfolder));
    // An empty folder, as CurrentRecipe stores for rules without one, keeps whatever destination
    // is already typed.
    if (!job.OutputFolder.empty())
        DestinationBox->setEditText(QString::fromStdString(job.OutputFolder));
    PrefixEdit->setText(QString::fromStdString(job.NamePrefix));
    TemplateEdit->setText(QString::fromStdString(job.NameTemplate));
    OverwriteBox->setChecked(job.Overwrite);
    DeleteOriginalsBox->setChecked(job.DeleteOriginals);
    KeepTimesBox->setChecked(job.KeepTimes);
    // Keeps the whole job so that fields without a control survive into the next BuildJob.
    Extras = job;
    Applying = false;
    UpdateBackgroundButton();
    UpdateResizeHint();
    ChoicesChanged();
}

void TConvertForm::CopyCommandClick()
{
    // The chosen recipe's own file when the dialog still holds it; else the choices are kept in a
    // file of their own, named by their content, so that a command copied earlier keeps working.
    const fs::path commands = fs::path(RecipesFolder()).parent_path().parent_path() / "commands";
    // An unchanged recipe can be pointed to by its own file. Otherwise a new file is named after
    // the first 12 hex digits of the SHA-1 of its text, so the same choices always reuse one file.
    std::string recipeFile = Recipes->Unchanged() ? Recipes->ChosenPath() : std::string();
    std::string error;
    const TRecipe current = CurrentRecipe();
    const QString text = QString::fromStdString(RecipeText(current));
    auto named = [&](const char* stem, const QString& content, const char* ext) {
        const QByteArray hash = QCryptographicHash::hash(content.toUtf8(), QCryptographicHash::Sha1).toHex().left(12);
        return (commands / (stem + hash.toStdString() + ext)).string();
    };
    if (recipeFile.empty()) {
        recipeFile = named("recipe-", text, ".ini");
        if (!SaveRecipe(recipeFile, current, error)) {
            QMessageBox::critical(this, "Error", "Cannot keep the choices for the command: " + QString::fromStdString(error));
            return;
        }
    }
    std::vector<std::string> files;
    QString list;
    for (const QString& f : Worklist) {
        files.push_back(f.toStdString());
        // Each path ends with a NUL character, so names containing spaces or newlines stay apart
        // in the list file.
        list += f + QChar(0);
    }
    std::string listFile;
    if (NeedsListFile(files)) {
        listFile = named("files-", list, ".txt");
        QFile out(QString::fromStdString(listFile));
        // A short write counts as a failure; the clipboard is then left untouched.
        if (!out.open(QIODevice::WriteOnly) || out.write(list.toUtf8()) != list.toUtf8().size()) {
            QMessageBox::critical(this, "Error", "Cannot write the list of files " + out.fileName() + ": " + out.errorString());
            return;
        }
    }
    // The pixmill-batch beside this program, by name when the shell finds that one.
    const QString sibling = QCoreApplication::applicationDirPath() + "/pixmill-batch";
    QString program = "pixmill-batch";
    // The full path is used only when the sibling can run and a PATH lookup would find some other
    // program, or none at all.
    if (QFileInfo(sibling).isExecutable() && QStandardPaths::findExecutable("pixmill-batch") != sibling)
        program = sibling;
    QGuiApplication::clipboard()->setText(
        QString::fromStdString(BatchCommand(program.toStdString(), recipeFile, files, listFile)));
}

void TConvertForm::UpdateNamePreview()
{
    TNameTemplate parsed;
    std::string error;
    // An empty template is not parsed; the preview then shows the names that the prefix and format
    // give.
    if (!TemplateEdit->text().isEmpty() && !parsed.Parse(TemplateEdit->text().toStdString(), error)) {
        NamePreview->setText(QString::fromStdString(error));
        return;
    }
    std::vector<std::string> worklist;
    for (qsizetype i = 0; i < std::min<qsizetype>(Worklist.size(), 3); ++i)
        worklist.push_back(Worklist[i].toStdString());
    QStringList names;
    // At most three names are planned, from the first three worklist files; an entry without a
    // target shows as "source: error".
    for (const TPlannedName& p : PlanNames(BuildJob(), worklist, {}, 3))
        names.push_back(p.Target.empty() ? QFileInfo(QString::fromStdString(p.Source)).fileName() + ": "
                                               + QString::fromStdString(p.Error)
                                         : QFileInfo(QString::fromStdString(p.Target)).fileName());
    // The "..." marks that the worklist holds more files than the preview names.
    if (Worklist.size() > 3)
        names.push_back("...");
    NamePreview->setText(names.join(", "));
    NamePreview->setToolTip(names.join("\n"));
}

bool TConvertForm::ConfirmSharedNames(const TConversionJob& job)
{
    // The question is skipped (true) when there is no template, when the template does not parse,
    // or when it has a counter, because a counter already tells the files apart.
    if (job.NameTemplate.empty())
        return true;
    TNameTemplate parsed;
    std::string error;
    if (!parsed.Parse(job.NameTemplate, error) || parsed.HasCounter())
        return true;
    std::vector<std::string> worklist;
    for (const QString& f : Worklist)
        worklist.push_back(f.toStdString());
    // Unlike the preview, this plans the whole worklist, since a clash may come from any two
    // files.
    const std::vector<std::string> warnings = SharedNameWarnings(PlanNames(job, worklist));
    if (warnings.empty())
        return true;
    QString text = "The name template gives more than one file the same name; they will get \"~N\" names:\n";
    for (size_t i = 0; i < std::min<size_t>(warnings.size(), 5); ++i)
        text += "\n" + QString::fromStdString(warnings[i]);
    // Eight warnings list the first five, then "... and 3 more".
    if (warnings.size() > 5)
        text += QString("\n... and %1 more").arg(warnings.size() - 5);
    text += "\n\nAdd {counter} to the template to number them instead. Do you want to continue?";
    return QMessageBox::question(this, "Confirm", text, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

} // namespace pixmill
