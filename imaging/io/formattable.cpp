/*
 * Holds the process-wide format table and two lists derived from it: the content-detection steps
 * sorted by rank, and the Convert dialog's output entries sorted by index. All three live in
 * function-local statics built on first use. IEFileFormatAdd appends a row and rebuilds both
 * derived lists. Lookups by file type, extension or output index scan in table order, so the first
 * matching row wins. A lambda run during static initialisation installs the reader lookup by file
 * type.
 */
#include "formattable.h"

#include <algorithm>
#include <cctype>
#include <charconv>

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

// A format without a codec: named, so that its extensions are known, but neither read nor written.
TIEFileFormatInfo NamedOnly(int32_t id, const char* name, const char* extensions)
{
    TIEFileFormatInfo f;
    f.FileType = id;
    f.FullName = name;
    f.Extensions = extensions;
    f.HasWriter = true;
    return f;
}

// The table order is the order of lookups by extension.
std::vector<TIEFileFormatInfo> BuildTable()
{
    // Two rows listing the same extension resolve to the earlier one.
    return {
        TiffFormat(),
        GifFormat(),
        JpegFormat(),
        PcxFormat(),
        BmpFormat(),
        IcoFormat(),
        CurFormat(),
        PngFormat(),
        WmfFormat(),
        EmfFormat(),
        TgaFormat(),
        PnmFormat(),
        NamedOnly(ioWBMP, "Wireless Bitmap", "WBMP"),
        Jp2Format(),
        J2kFormat(),
        NamedOnly(ioPS, "PostScript Level 2", "PS;EPS"),
        NamedOnly(ioPDF, "Adobe PDF", "PDF"),
        WebpFormat(),
        AvifFormat(),
        JxlFormat(),
        HeifFormat(),
    };
}

std::vector<TIEFileFormatInfo>& Table()
{
    // Built on the first call from any lookup below, including the reader lookup installed at
    // start-up.
    static std::vector<TIEFileFormatInfo> table = BuildTable();
    return table;
}

std::vector<TIEDetectStep> BuildDetectSteps()
{
    struct Ranked {
        int Rank;
        TIEDetectStep Step;
    };
    std::vector<Ranked> ranked;
    for (const TIEFileFormatInfo& row : Table())
        for (const TIEContentTest& t : row.ContentTests)
            ranked.push_back({ t.Rank, { t.Test, row.FileType } });
    // Equal ranks keep the table order.
    std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) { return a.Rank < b.Rank; });
    std::vector<TIEDetectStep> steps;
    for (const Ranked& r : ranked)
        steps.push_back(r.Step);
    return steps;
}

// Rebuilt when a format is registered at start-up.
std::vector<TIEDetectStep>& DetectSteps()
{
    static std::vector<TIEDetectStep> steps = BuildDetectSteps();
    return steps;
}

std::vector<const TIEOutputFormat*> BuildOutputs()
{
    std::vector<const TIEOutputFormat*> outputs;
    for (const TIEFileFormatInfo& row : Table())
        for (const TIEOutputFormat& o : row.Outputs)
            outputs.push_back(&o);
    // Entries point into each row's Outputs, so they no longer hold once the table reallocates;
    // IEFileFormatAdd rebuilds this list after every append.
    std::sort(outputs.begin(), outputs.end(), [](const auto* a, const auto* b) { return a->Index < b->Index; });
    return outputs;
}

// Rebuilt with the detection steps: a registration may move the rows.
std::vector<const TIEOutputFormat*>& Outputs()
{
    static std::vector<const TIEOutputFormat*> outputs = BuildOutputs();
    return outputs;
}

// Set before main runs, so every reader that starts later sees it.
[[maybe_unused]] const bool ReaderLookupInstalled = [] {
    IEFormatReaderLookup = [](int32_t fileType) -> TIEReadFunction {
        const TIEFileFormatInfo* row = IEFileFormatGetInfo(fileType);
        return row ? row->ReadFunction : nullptr;
    };
    return true;
}();

// Splits the list at each ';' and compares items exactly, so callers upper-case the extension
// first; an empty list yields one empty item, and a trailing ';' yields an empty last item. For
// "PS;EPS" and "EPS", the first item "PS" fails and the second matches.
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

void IEFileFormatAdd(const TIEFileFormatInfo& info)
{
    // The table grows first, then both derived lists are rebuilt from it.
    Table().push_back(info);
    DetectSteps() = BuildDetectSteps();
    Outputs() = BuildOutputs();
}

const std::vector<TIEDetectStep>& IEDetectSteps() { return DetectSteps(); }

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
    // One leading dot is dropped and the rest upper-cased: ".jpg" becomes "JPG"; an empty result
    // matches nothing.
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

const std::vector<const TIEOutputFormat*>& IEOutputFormats() { return Outputs(); }

const TIEOutputFormat* IEOutputFormat(int index)
{
    for (const TIEOutputFormat* o : Outputs())
        if (o->Index == index)
            return o;
    return nullptr;
}

const TIEOutputFormat* IEOutputFormatNamed(const std::string& text)
{
    int index = 0;
    // The text counts as an index only when from_chars consumes all of it: "12" is index 12, "12a"
    // is looked up as an extension. A whole number with no entry gives null without trying
    // extensions.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), index);
    if (!text.empty() && ec == std::errc() && end == text.data() + text.size())
        return IEOutputFormat(index);
    std::string ext = text;
    if (!ext.empty() && ext[0] == '.')
        ext.erase(0, 1);
    // Compared lower-cased and exactly against each entry's Extension.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    for (const TIEOutputFormat* o : Outputs())
        if (o->Extension == ext)
            return o;
    return nullptr;
}

const TIEOutputFormat& IEFirstRunOutputFormat()
{
    // JPEG, which every viewer opens and which serves a folder of photos.
    const TIEOutputFormat* jpg = IEOutputFormatNamed("jpg");
    // Without a jpg entry, the entry with the lowest index.
    return jpg ? *jpg : *Outputs().front();
}

const TIEFileFormatInfo* IEFormatKnownByName(const std::string& fileName)
{
    const TIEFileFormatInfo* row = IEFileFormatGetInfo2(IEExtractExtension(fileName), true);
    // Only formats with no content test and with a reader count as known by name.
    return row && row->ContentTests.empty() && row->ReadFunction ? row : nullptr;
}

bool IEReadDrawsText(const std::string& fileName)
{
    const TIEFileFormatInfo* row = IEFileFormatGetInfo2(IEExtractExtension(fileName), true);
    return row && row->DrawsText;
}

std::string IEExtractExtension(const std::string& fileName)
{
    // Only '/' separates folders: "dir.v2/file" has no extension, and "a.TAR.GZ" gives ".gz".
    const size_t dot = fileName.find_last_of('.');
    const size_t slash = fileName.find_last_of('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return {};
    std::string e = fileName.substr(dot);
    std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return e;
}

}  // namespace pixmill
