#include "formattable.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "imaging/core/detect.h"
#include "imaging/codecs/avif.h"
#include "imaging/codecs/bmp.h"
#include "imaging/codecs/giffilter.h"
#include "imaging/codecs/heif.h"
#include "imaging/codecs/icon.h"
#include "imaging/codecs/j2k.h"
#include "imaging/codecs/jpeg.h"
#include "imaging/codecs/jxl.h"
#include "imaging/codecs/metafile.h"
#include "imaging/codecs/pcx.h"
#include "imaging/codecs/pngcodec.h"
#include "imaging/codecs/pnm.h"
#include "imaging/codecs/targa.h"
#include "imaging/codecs/tiffilt.h"
#include "imaging/codecs/webp.h"

namespace pixmill {

namespace {

std::vector<TIEFileFormatInfo> BuildTable()
{
    std::vector<TIEFileFormatInfo> t;
    auto row = [&](int32_t id, const char* name, const char* exts, uint32_t page, bool hasWriter,
                   TIEReadFunction read = nullptr, TIEWriteFunction write = nullptr) {
        TIEFileFormatInfo info;
        info.FileType = id;
        info.FullName = name;
        info.Extensions = exts;
        info.DialogPage = page;
        info.HasWriter = hasWriter;
        info.ReadFunction = read;
        info.WriteFunction = write;
        t.push_back(std::move(info));
    };
    row(ioTIFF, "TIFF Bitmap", "TIF;TIFF;FAX;G3N;G3F", 8, true, TIFFReadFunction, TIFFWriteFunction);
    row(ioGIF, "CompuServe Bitmap", "GIF", 16, true, GIFReadStream, GIFWriteStream);
    row(ioJPEG, "JPEG Bitmap", "JPG;JPEG;JPE", 4, true, JPEGReadFunction, WriteJpegStream);
    row(ioPCX, "PaintBrush", "PCX", 64, true, PCXReadFunction, PCXWriteStream);
    row(ioBMP, "Windows Bitmap", "BMP;DIB;RLE", 32, true, BMPReadFunction, BMPWriteStream);
    row(ioICO, "Windows Icon", "ICO", 0, true, ICOReadFunction, ICOWriteStream);
    row(ioCUR, "Windows Cursor", "CUR", 0, false, CURReadFunction);
    row(ioPNG, "Portable Network Graphics", "PNG", 128, true, PNGReadFunction, PNGWriteFunction);
    row(ioWMF, "Windows Metafile", "WMF", 0, false, WMFReadFunction);
    t.back().DrawsText = true;
    row(ioEMF, "Enhanced Windows Metafile", "EMF", 0, false, EMFReadFunction);
    t.back().DrawsText = true;
    row(ioTGA, "Targa Bitmap", "TGA;TARGA;VDA;ICB;VST;PIX", 256, true, TGAReadStream, TGAWriteStream);
    t.back().DispatchOnlyExtensions = "WIN";
    row(ioPXM, "Portable Pixmap, GrayMap, BitMap", "PXM;PPM;PGM;PBM;PNM", 0, true, PNMReadStream, PNMWriteStream);
    row(ioWBMP, "Wireless Bitmap", "WBMP", 0, true);
    row(ioJP2, "JPEG2000", "JP2", 512, true, J2KReadFunction, JP2WriteFunction);
    row(ioJ2K, "JPEG2000 Code Stream", "J2K;JPC;J2C", 512, true, J2KReadFunction, J2KWriteFunction);
    row(ioPS, "PostScript Level 2", "PS;EPS", 0, true);
    row(ioPDF, "Adobe PDF", "PDF", 0, true);
    row(ioWEBP, "WebP", "WEBP", 0, true, WEBPReadFunction, WEBPWriteFunction);
    t.back().TryFunction = WebpSignatureTest;
    row(ioAVIF, "AV1 Image File Format", "AVIF", 0, true, AVIFReadFunction, AVIFWriteFunction);
    t.back().TryFunction = AvifSignatureTest;
    row(ioJXL, "JPEG XL", "JXL", 0, true, JXLReadFunction, JXLWriteFunction);
    t.back().TryFunction = JxlSignatureTest;
    // Writable only where libheif has an HEVC encoder.
    const bool heicOut = HeifEncoderAvailable();
    row(ioHEIF, "High Efficiency Image File", "HEIC;HEIF;HIF", 0, heicOut, HEIFReadFunction,
        heicOut ? HEIFWriteFunction : nullptr);
    t.back().TryFunction = HeifSignatureTest;
    return t;
}

std::vector<TIEFileFormatInfo>& Table()
{
    static std::vector<TIEFileFormatInfo> table = BuildTable();
    return table;
}

// Set before main runs, so every reader that starts later sees it.
[[maybe_unused]] const bool ReaderLookupInstalled = [] {
    IEFormatReaderLookup = [](int32_t fileType) -> TIEReadFunction {
        const TIEFileFormatInfo* row = IEFileFormatGetInfo(fileType);
        return row ? row->ReadFunction : nullptr;
    };
    return true;
}();

bool ListHas(const std::string& list, const std::string& upperExt)
{
    size_t start = 0;
    while (start <= list.size()) {
        const size_t end = list.find(';', start);
        const std::string item = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (item == upperExt)
            return true;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return false;
}

}  // namespace

const std::vector<TIEFileFormatInfo>& IEFileFormats() { return Table(); }

void IEFileFormatAdd(const TIEFileFormatInfo& info) { Table().push_back(info); }

const TIEFileFormatInfo* IEFileFormatGetInfo(int32_t fileType)
{
    for (const auto& r : Table())
        if (r.FileType == fileType)
            return &r;
    return nullptr;
}

const TIEFileFormatInfo* IEFileFormatGetInfo2(const std::string& ext, bool includeDispatchOnly)
{
    std::string e = ext;
    if (!e.empty() && e[0] == '.')
        e.erase(0, 1);
    if (e.empty())
        return nullptr;
    std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    for (const auto& r : Table())
        if (ListHas(r.Extensions, e) || (includeDispatchOnly && ListHas(r.DispatchOnlyExtensions, e)))
            return &r;
    return nullptr;
}

bool IEReadDrawsText(const std::string& fileName)
{
    const TIEFileFormatInfo* row = IEFileFormatGetInfo2(IEExtractExtension(fileName), true);
    return row && row->DrawsText;
}

std::string IEExtractExtension(const std::string& fileName)
{
    const size_t dot = fileName.find_last_of('.');
    const size_t slash = fileName.find_last_of('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return {};
    std::string e = fileName.substr(dot);
    std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return e;
}

}  // namespace pixmill
