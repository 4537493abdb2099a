/*
 * Loads and saves one bitmap through the format table. Each entry point settles on a file type
 * (given by the caller, by content detection or by the file's extension), opens or takes a stream,
 * and runs the row's read or write function with a progress record pointing at this object's
 * OnProgress, AbortFlag and Status; Finish ends the operation. LoadFromFile, LoadOpenStream and
 * ParamsOfType set AbortFlag first and clear it only once a stream is ready, so an early return
 * reads as failure. A load runs RunReader, then AfterLoad; a save may build the file in memory so
 * that metadata can be embedded.
 */
#include "imageio.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "imaging/core/fileerrors.h"
#include "imaging/core/httpfetch.h"
#include "imaging/core/iestream.h"
#include "imaging/codecs/jpeg.h"
#include "imaging/codecs/metadata.h"
#include "imaging/codecs/metafile.h"
#include "imaging/proc/imageproc.h"

namespace pixmill {

namespace {

// Tags that the stream save operations put in front of an image when StreamHeaders is on; content
// detection recognises them.
const char* StreamTag(int32_t fileType)
{
    switch (fileType) {
    case ioJPEG: return "JFIF";
    case ioPCX: return "PCX2";
    case ioTIFF: return "TIFF";
    default: return nullptr;
    }
}

std::string TagText(const uint8_t* b, int n)
{
    std::string s;
    // Stops at the first zero byte or after n bytes, whichever comes first.
    for (int i = 0; i < n && b[i]; ++i)
        s.push_back(static_cast<char>(b[i]));
    return s;
}

// A stream saved with StreamHeaders starts with the 12-byte tag header of its format: the reader
// starts after it. Any other stream is left where it is.
void SkipStreamTag(int32_t fileType, TIEStream& stream)
{
    const char* tag = StreamTag(fileType);
    if (!tag)
        return;
    const int64_t start = stream.Position();
    uint8_t h[12];
    // The header is the tag text padded with zeros to 8 bytes, then a 4-byte little-endian length
    // written by SaveToStream. Reading 5 bytes means a 4-letter tag matches only when byte 4 is
    // zero, and bytes 5 to 7 must be zero too.
    if (stream.ReadExact(h, sizeof h) && TagText(h, 5) == tag && !h[5] && !h[6] && !h[7])
        return;
    // A short read or a mismatch puts the stream back where it was, so the reader sees the first
    // byte.
    stream.Seek(start);
}

}  // namespace

void IESetReadPixelLimit(int64_t pixels)
{
    // The limit is passed only to the metafile renderer.
    IESetMetafilePixelLimit(pixels);
}

std::string OpenErrorText(int error)
{
    return error == ENOENT ? "file not found" : FileErrorText(error);
}

TImageIO::TImageIO() : Params(this), OwnedBitmap(std::make_unique<TIEBitmap>()) { Bitmap = OwnedBitmap.get(); }

TImageIO::TImageIO(TIEBitmap* attached) : Params(this) { Bitmap = attached; }

TImageIO::~TImageIO() = default;

void TImageIO::AttachIEBitmap(TIEBitmap* bitmap)
{
    // Attaching the current bitmap returns early, so an owned one is not destroyed while still
    // attached. Any other pointer releases the owned bitmap, and the new one is not owned.
    if (bitmap == Bitmap)
        return;
    OwnedBitmap.reset();
    Bitmap = bitmap;
}

void TImageIO::Finish()
{
    // Runs on success and failure alike: progress is reported as 100 before OnFinishWork.
    if (OnProgress)
        OnProgress(100);
    if (OnFinishWork)
        OnFinishWork();
}

void TImageIO::RunReader(int32_t fileType, TIEStream& stream, bool paramsOnly)
{
    const TIEFileFormatInfo* row = IEFileFormatGetInfo(fileType);
    if (!row || !row->ReadFunction) {
        AbortFlag = true;
        return;
    }
    // The reader gets the current background as the PNG background colour; AfterLoad copies the
    // PNG's colour back.
    if (fileType == ioPNG)
        Params.PngBackground = ColorToRgb(Background);
    TProgressRec progress;
    progress.OnProgress = &OnProgress;
    progress.Aborting = &AbortFlag;
    progress.Status = &Status;
    // Kept so that ReadCarriedMetadata is given the image's start position after the pixels are
    // read.
    const int64_t start = stream.Position();
    // Cleared so that metadata carried from the previous image is not attached to this one.
    Params.Carried = TIECarriedMetadata();
    try {
        row->ReadFunction(stream, *Bitmap, Params, progress, paramsOnly);
        if (!paramsOnly && !AbortFlag && row->CarriesMetadata) {
            // The pixels are read; metadata Exiv2 cannot make sense of leaves the image without it.
            std::string error;
            // The error text is not used.
            ReadCarriedMetadata(fileType, stream, start, Params, error);
        }
    } catch (const std::bad_alloc&) {
        progress.Fail(TIEFailure::OutOfMemory, "not enough memory");
    } catch (const std::exception& e) {
        // A reader never reports bad content by raising; anything raised (a library) fails the load.
        progress.Fail(TIEFailure::Corrupt, e.what());
    }
    // A reader that aborts without a message gets this generic one.
    if (AbortFlag && Status.Ok())
        Status.Set(TIEFailure::Corrupt, "cannot read the image data");
}

void TImageIO::AfterLoad(int32_t fileType, const std::string& fileName)
{
    if (fileType == ioJPEG)
        JpegLoadMetadata(Params);
    // Squares the pixels when the two DPI values differ. A 200 x 100 image at 300 x 150 DPI is
    // wider than tall, so its height becomes trunc(100 / 150 x 300) = 200 and DpiY becomes 300.
    if (AutoAdjustDPI && !AbortFlag) {
        const int32_t dx = Params.DpiX(), dy = Params.DpiY();
        if (dx > 0 && dy > 0 && dx != dy && Bitmap->Width() > 0 && Bitmap->Height() > 0) {
            TImageProc proc(Bitmap);
            proc.AutoUndo = false;
            const TResampleFilter filter = FilteredAdjustDPI ? rfFastLinear : rfNone;
            if (Bitmap->Height() < Bitmap->Width()) {
                proc.Resample(Bitmap->Width(), static_cast<int>(std::trunc(double(Bitmap->Height()) / dy * dx)), filter);
                Params.SetDpiY(dx);
            } else {
                proc.Resample(static_cast<int>(std::trunc(double(Bitmap->Width()) / dx * dy)), Bitmap->Height(), filter);
                Params.SetDpiX(dy);
            }
        }
    }
    Params.FileName = fileName;
    // A rendered metafile is typed by its content (an enhanced one named .wmf is still 10).
    if ((fileType != ioWMF && fileType != ioEMF) || AbortFlag)
        Params.FileType = fileType;
    if (fileType == ioPNG)
        Background = RgbToColor(Params.PngBackground);
    else if (fileType == ioGIF)
        Background = RgbToColor(Params.GifTransparent ? Params.GifTransparentColor : Params.GifBackground);
}

void TImageIO::LoadFromFile(int32_t fileType, const std::string& fileName)
{
    // AbortFlag stays set until the file is open, so the early return and the throw both report
    // failure through it.
    AbortFlag = true;
    Status.Clear();
    if (!Bitmap) {
        Finish();
        return;
    }
    Params.ResetInfo();
    TIEFileStream stream;
    if (!stream.Open(fileName, TIEFileStream::Mode::Read)) {
        Status.Set(TIEFailure::CannotOpen, "cannot open the file: " + OpenErrorText(errno));
        Finish();
        // Status, progress and OnFinishWork are all done before the exception leaves.
        throw EIEFileError("Cannot open file \"" + fileName + "\"");
    }
    AbortFlag = false;
    Bitmap->DropAlphaPlane();
    RunReader(fileType, stream, false);
    AfterLoad(fileType, fileName);
    Finish();
}

void TImageIO::LoadFromOpenFile(int32_t fileType, TIEStream& stream, const std::string& fileName)
{
    // Read as an untagged stream: an open file is not checked for a stream tag header.
    LoadOpenStream(fileType, stream, fileName, false);
}

void TImageIO::LoadFromStream(int32_t fileType, TIEStream& stream)
{
    LoadOpenStream(fileType, stream, std::string(), true);
}

void TImageIO::LoadOpenStream(int32_t fileType, TIEStream& stream, const std::string& fileName, bool tagged)
{
    AbortFlag = true;
    Status.Clear();
    if (!Bitmap) {
        Finish();
        return;
    }
    Params.ResetInfo();
    AbortFlag = false;
    Bitmap->DropAlphaPlane();
    // Streams may start with the tag header that the stream save operations write; files do not.
    if (tagged)
        SkipStreamTag(fileType, stream);
    RunReader(fileType, stream, false);
    AfterLoad(fileType, fileName);
    Finish();
}

void TImageIO::LoadFromStreamAuto(TIEStream& stream)
{
    const int32_t type = DetectStreamType(stream);
    if (type == ioUnknown) {
        AbortFlag = true;
        Finish();
        return;
    }
    LoadFromStream(type, stream);
}

void TImageIO::LoadImage(const std::string& fileName)
{
    std::string head = fileName.substr(0, 7);
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (head == "http://") {
        LoadFromUrl(fileName);
        return;
    }
    const std::string ext = IEExtractExtension(fileName);
    // The content names the reader whenever detection knows it: files are often misnamed. Formats
    // without a content test (metafiles) go by their names.
    if (!IEFormatKnownByName(fileName)) {
        const int32_t detected = DetectFileType(fileName, false);
        const TIEFileFormatInfo* byContent = IEFileFormatGetInfo(detected);
        if (byContent && byContent->ReadFunction) {
            LoadFromFile(detected, fileName);
            return;
        }
    }
    // Reached for formats known by name, and when detection found no readable format. The
    // extension, dispatch-only lists included, then picks the reader.
    const TIEFileFormatInfo* row = IEFileFormatGetInfo2(ext, true);
    if (!row || !row->ReadFunction) {
        AbortFlag = true;
        Finish();
        return;
    }
    LoadFromFile(row->FileType, fileName);
}

void TImageIO::LoadFromUrl(const std::string& url)
{
    AbortFlag = true;
    std::vector<uint8_t> body;
    std::string error;
    // A failed download ends with AbortFlag set and no Status text.
    if (!Bitmap || !HttpGet(url, body, error)) {
        Finish();
        return;
    }
    TIEMemoryStream stream(std::move(body));
    LoadFromStreamAuto(stream);
}

void TImageIO::RunWriter(int32_t fileType, TIEStream& stream)
{
    const TIEFileFormatInfo* row = IEFileFormatGetInfo(fileType);
    if (!row || !row->WriteFunction) {
        AbortFlag = true;
        return;
    }
    TProgressRec progress;
    progress.OnProgress = &OnProgress;
    progress.Aborting = &AbortFlag;
    progress.Status = &Status;
    // Writers of the formats Exiv2 writes leave the carried EXIF, XMP and IPTC to it: the file is made
    // in memory, given its metadata, then written out. A TIFF page added to an existing file is not.
    const bool anything = !Params.Carried.Exif.empty() || !Params.Carried.Xmp.empty() || !Params.Iptc.empty();
    // Embedding needs metadata marked valid, a format that takes it after writing, and a stream
    // positioned at its end. For TIFF the stream must also be empty, so adding a page to an
    // existing file writes directly.
    const bool embed = Params.Carried.Valid && anything && row->MetadataAfterWriting
        && stream.Position() == stream.Size() && (fileType != ioTIFF || stream.Size() == 0);
    if (!embed) {
        row->WriteFunction(stream, *Bitmap, Params, progress);
        return;
    }
    TIEMemoryStream made;
    row->WriteFunction(made, *Bitmap, Params, progress);
    // An aborted writer leaves the target stream untouched.
    if (AbortFlag)
        return;
    std::vector<uint8_t> bytes = made.TakeBytes();
    std::string error;
    if (!EmbedMetadata(bytes, Params, error))
        progress.Fail(TIEFailure::WriteFailed, "cannot write the metadata: " + error);
    else
        SafeWrite(stream, AbortFlag, bytes.data(), static_cast<int64_t>(bytes.size()));
}

void TImageIO::SaveToFile(int32_t fileType, const std::string& fileName)
{
    AbortFlag = fileType != ioGIF;
    Status.Clear();
    if (!Bitmap) {
        AbortFlag = true;
        Finish();
        return;
    }
    const TIEFileFormatInfo* row = IEFileFormatGetInfo(fileType);
    if (!row || !row->WriteFunction) {
        // No writer: nothing is created, so an existing file is not truncated for nothing.
        AbortFlag = true;
        Finish();
        return;
    }
    // The bitmap itself is converted, so it stays in Rgb24 after saving.
    if (Bitmap->PixelFormat() != TIEPixelFormat::Rgb24 && Bitmap->PixelFormat() != TIEPixelFormat::Bw1)
        Bitmap->SetPixelFormat(TIEPixelFormat::Rgb24);
    TIEFileStream stream;
    if (!stream.Open(fileName, TIEFileStream::Mode::Create)) {
        AbortFlag = true;
        Finish();
        throw EIEFileError("Cannot create file \"" + fileName + "\"");
    }
    AbortFlag = false;
    RunWriter(fileType, stream);
    // Data that never reached the disk is a failed write too.
    const bool flushed = stream.Flush();
    WriteErrno = stream.WriteErrno();
    if (!flushed) {
        AbortFlag = true;
        Status.Set(TIEFailure::WriteFailed, WriteErrno ? FileErrorText(WriteErrno) : "the data did not reach the file");
    }
    stream.Close();
    // The name and type are recorded whether or not the write succeeded.
    Params.FileName = fileName;
    Params.FileType = fileType;
    Finish();
}

void TImageIO::SaveToStream(int32_t fileType, TIEStream& stream)
{
    AbortFlag = fileType != ioGIF;
    Status.Clear();
    const TIEFileFormatInfo* row = IEFileFormatGetInfo(fileType);
    if (!Bitmap || !row || !row->WriteFunction) {
        AbortFlag = true;
        Finish();
        return;
    }
    if (Bitmap->PixelFormat() != TIEPixelFormat::Rgb24 && Bitmap->PixelFormat() != TIEPixelFormat::Bw1)
        Bitmap->SetPixelFormat(TIEPixelFormat::Rgb24);
    AbortFlag = false;
    // With StreamHeaders on, a 12-byte header goes first, and its length field is filled in after
    // the writer runs.
    const char* tag = StreamHeaders ? StreamTag(fileType) : nullptr;
    int64_t headerPos = -1;
    if (tag) {
        uint8_t header[12] = {};
        std::memcpy(header, tag, std::strlen(tag));
        headerPos = stream.Position();
        SafeWrite(stream, AbortFlag, header, sizeof header);
    }
    if (!AbortFlag)
        RunWriter(fileType, stream);
    if (tag && !AbortFlag) {
        const int64_t end = stream.Position();
        // The length of the image bytes after the header: a writer that emits 1000 bytes stores E8
        // 03 00 00 at offset 8.
        const auto len = static_cast<uint32_t>(end - headerPos - 12);
        const uint8_t le[4] = {uint8_t(len), uint8_t(len >> 8), uint8_t(len >> 16), uint8_t(len >> 24)};
        stream.Seek(headerPos + 8);
        SafeWrite(stream, AbortFlag, le, 4);
        // Back at the end, so the caller continues after the image.
        stream.Seek(end);
    }
    Finish();
}

void TImageIO::SaveByExtension(const std::string& fileName)
{
    const TIEFileFormatInfo* row = IEFileFormatGetInfo2(IEExtractExtension(fileName), true);
    // Dispatch-only extensions count here, and HasWriter, not WriteFunction, decides; SaveToFile
    // then checks the writer itself.
    if (!row || !row->HasWriter) {
        AbortFlag = true;
        Finish();
        return;
    }
    SaveToFile(row->FileType, fileName);
}

bool TImageIO::HasKnownExtension(const std::string& fileName)
{
    // Dispatch-only extensions do not count.
    return IEFileFormatGetInfo2(IEExtractExtension(fileName), false) != nullptr;
}

int32_t TImageIO::DetectFileType(const std::string& fileName, bool verifyExtension)
{
    TIEFileStream stream;
    if (!stream.Open(fileName, TIEFileStream::Mode::Read))
        return ioUnknown;
    int32_t result = DetectStreamType(stream);
    if (verifyExtension && result != ioUnknown) {
        const TIEFileFormatInfo* row = IEFileFormatGetInfo2(IEExtractExtension(fileName), false);
        if (!row)
            return ioUnknown;
        // A detected ICO or CUR takes the type that the known extension names; any other detected
        // type must equal it, or the result is ioUnknown.
        if (result == ioICO || result == ioCUR)
            result = row->FileType;
        else if (result != row->FileType)
            return ioUnknown;
    }
    return result;
}

int32_t TImageIO::DetectStreamType(TIEStream& stream)
{
    try {
        for (const TIEDetectStep& step : IEDetectSteps()) {
            TIEStreamPositionGuard guard(stream);
            // Tests run in rank order, and the first one that accepts wins.
            if (step.Test(stream))
                return step.FileType;
        }
    } catch (const std::exception&) {
    }
    return ioUnknown;
}

bool TImageIO::ParamsFromStream(TIEStream& stream)
{
    return ParamsOfType(DetectStreamType(stream), stream);
}

bool TImageIO::ParamsOfType(int32_t type, TIEStream& stream)
{
    AbortFlag = true;
    Status.Clear();
    if (type == ioUnknown || !Bitmap) {
        Status.Set(TIEFailure::UnknownFormat, "not a known image format");
        // FileType is left at 0 whenever the query fails.
        Params.FileType = 0;
        return false;
    }
    Params.ResetInfo();
    AbortFlag = false;
    // The tag header is skipped for files too, so a file saved from a tagged stream is still read.
    SkipStreamTag(type, stream);
    RunReader(type, stream, true);
    if (type == ioJPEG && !AbortFlag)
        JpegLoadMetadata(Params);
    // A metafile reader types the file by its content.
    if (AbortFlag)
        Params.FileType = 0;
    else if (type != ioWMF && type != ioEMF)
        Params.FileType = type;
    return !AbortFlag;
}

bool TImageIO::ParamsFromFile(const std::string& fileName)
{
    TIEFileStream stream;
    if (!stream.Open(fileName, TIEFileStream::Mode::Read)) {
        Params.FileType = 0;
        AbortFlag = true;
        return false;
    }
    // Formats without a content test (metafiles) go by their names, as LoadImage reads them.
    const TIEFileFormatInfo* byName = IEFormatKnownByName(fileName);
    const int32_t type = byName ? byName->FileType : DetectStreamType(stream);
    const bool ok = ParamsOfType(type, stream);
    if (ok)
        Params.FileName = fileName;
    return ok;
}

}  // namespace pixmill
