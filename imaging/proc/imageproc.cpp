#include "imageproc.h"

#include "imaging/core/iebitmap.h"
#include "imaging/core/procrows.h"

namespace pixmill {

struct TImageProc::UndoEntry {
    std::unique_ptr<TIEBitmap> Image;
    std::string Caption;
};

TImageProc::TImageProc()
    : OwnedBitmap(std::make_unique<TIEBitmap>())
    , Bitmap(OwnedBitmap.get())
{
}

TImageProc::TImageProc(TIEBitmap* attached)
{
    if (attached)
        Bitmap = attached;
    else {
        OwnedBitmap = std::make_unique<TIEBitmap>();
        Bitmap = OwnedBitmap.get();
    }
}

TImageProc::~TImageProc() = default;

void TImageProc::AttachBitmap(TIEBitmap* bitmap)
{
    if (bitmap == Bitmap)
        return;
    if (bitmap) {
        OwnedBitmap.reset();
        Bitmap = bitmap;
    } else {
        // Detaching falls back to an empty buffer of our own, so operations never meet a null image.
        OwnedBitmap = std::make_unique<TIEBitmap>();
        Bitmap = OwnedBitmap.get();
    }
}

void TImageProc::SaveUndo(const std::string& caption)
{
    if (!procrows::HasPixels(*Bitmap))
        return;
    while (static_cast<int>(UndoList.size()) >= UndoLimit_)
        UndoList.erase(UndoList.begin());
    auto entry = std::make_unique<UndoEntry>();
    entry->Image = std::make_unique<TIEBitmap>();
    // Undo copies never stay in memory: they go to a temporary file whatever their size.
    entry->Image->FileThreshold = 0;
    entry->Image->AssignFrom(*Bitmap);
    entry->Caption = caption;
    UndoList.push_back(std::move(entry));
}

int TImageProc::UndoCount() const
{
    return static_cast<int>(UndoList.size());
}

std::string TImageProc::UndoCaption(int i) const
{
    if (i < 0 || i >= UndoCount())
        return {};
    return UndoList[static_cast<size_t>(i)]->Caption;
}

TIEBitmap* TImageProc::UndoBitmap(int i)
{
    if (i < 0 || i >= UndoCount())
        return nullptr;
    return UndoList[static_cast<size_t>(i)]->Image.get();
}

} // namespace pixmill
