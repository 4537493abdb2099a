#pragma once
// The dispatcher: binds one image buffer and one parameter record to the codecs.

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "formattable.h"
#include "imaging/codecs/metafilegui.h"
#include "imaging/core/iebitmap.h"
#include "imaging/core/imageiobase.h"
#include "imaging/core/iestatus.h"
#include "imaging/core/ioparams.h"

namespace pixmill {

class TIEStream;

// The pixel limit of a run: formats that are drawn rather than decoded (metafiles) size their
// drawing by it. Safe to call from any thread.
void IESetReadPixelLimit(int64_t pixels);

// Why a file could not be opened for reading ("file not found", "permission denied", ...).
std::string OpenErrorText(int error);

// A file that cannot be opened or created.
class EIEFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TImageIO : public TImageIOBase {
public:
    TImageIO();
    explicit TImageIO(TIEBitmap* attached);
    ~TImageIO();
    TImageIO(const TImageIO&) = delete;
    TImageIO& operator=(const TImageIO&) = delete;

    // The buffer read into and written from; attaching one ends ownership of the previous one.
    void AttachIEBitmap(TIEBitmap* bitmap);

    TIOParamsVals Params;
    bool AbortFlag = false;
    // Why the last load or save failed; Ok() when it did not.
    TIEStatus Status;
    // After a file save that failed: the system's error code of the failed write, 0 when the writer
    // itself gave up.
    int WriteErrno = 0;
    TIEProgressEvent OnProgress;
    std::function<void()> OnFinishWork;
    bool AutoAdjustDPI = false;
    bool FilteredAdjustDPI = false;
    bool StreamHeaders = false;

    // Loads by extension; a name starting "http://" is fetched.
    void LoadImage(const std::string& fileName);
    // Loads a known format from a file or stream.
    void LoadFromFile(int32_t fileType, const std::string& fileName);
    void LoadFromStream(int32_t fileType, TIEStream& stream);
    // Loads a known format from a file already open as stream (the stream's own position is kept
    // as the start); the parameters name the file.
    void LoadFromOpenFile(int32_t fileType, TIEStream& stream, const std::string& fileName);
    // Loads whatever content detection finds.
    void LoadFromStreamAuto(TIEStream& stream);

    void SaveBmp(const std::string& fileName) { SaveToFile(ioBMP, fileName); }
    void SaveGif(const std::string& fileName) { SaveToFile(ioGIF, fileName); }
    void SaveJpeg(const std::string& fileName) { SaveToFile(ioJPEG, fileName); }
    void SaveJp2(const std::string& fileName) { SaveToFile(ioJP2, fileName); }
    void SaveJ2k(const std::string& fileName) { SaveToFile(ioJ2K, fileName); }
    void SavePcx(const std::string& fileName) { SaveToFile(ioPCX, fileName); }
    void SavePnm(const std::string& fileName) { SaveToFile(ioPXM, fileName); }
    void SavePng(const std::string& fileName) { SaveToFile(ioPNG, fileName); }
    void SaveTiff(const std::string& fileName) { SaveToFile(ioTIFF, fileName); }
    void SaveTga(const std::string& fileName) { SaveToFile(ioTGA, fileName); }
    void SaveIco(const std::string& fileName) { SaveToFile(ioICO, fileName); }
    void SaveToFile(int32_t fileType, const std::string& fileName);
    void SaveToStream(int32_t fileType, TIEStream& stream);
    void SaveByExtension(const std::string& fileName);

    // Content detection; 0 = unknown.
    int32_t DetectFileType(const std::string& fileName, bool verifyExtension);
    static int32_t DetectStreamType(TIEStream& stream);
    static bool HasKnownExtension(const std::string& fileName);

    // Fills the parameters without decoding pixels; on any error FileType becomes 0.
    bool ParamsFromFile(const std::string& fileName);
    bool ParamsFromStream(TIEStream& stream);
    // The same for a stream whose format is known.
    bool ParamsOfType(int32_t fileType, TIEStream& stream);

private:
    void LoadOpenStream(int32_t fileType, TIEStream& stream, const std::string& fileName, bool tagged);
    void RunReader(int32_t fileType, TIEStream& stream, bool paramsOnly);
    void RunWriter(int32_t fileType, TIEStream& stream);
    void AfterLoad(int32_t fileType, const std::string& fileName);
    void Finish();
    void LoadFromUrl(const std::string& url);

    std::unique_ptr<TIEBitmap> OwnedBitmap;
};

}  // namespace pixmill
