#include "jpeg.h"

#include "imaging/codecs/exif.h"
#include "imaging/codecs/iccprofile.h"
#include "imaging/codecs/metadata.h"
#include "imaging/codecs/tiffdir.h"
#include "imaging/core/bytes.h"
#include "imaging/core/detect.h"
#include "imaging/core/formatinfo.h"
#include "imaging/core/iebitmap.h"
#include "imaging/core/ielimits.h"
#include "imaging/core/iestream.h"
#include "imaging/core/imageiobase.h"
#include "imaging/core/ioparams.h"
#include "imaging/proc/colormanage.h"
#include "imaging/proc/imageproc.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <exception>
#include <jerror.h>
#include <jpeglib.h>
#include <limits>
#include <string_view>
#include <memory>
#include <string>

namespace pixmill {

namespace {

constexpr size_t StreamBufferSize = 65536;
// Progressive and multi-scan files keep every coefficient of the image; beyond this the library
// would need backing store, which it refuses, so the load fails instead of exhausting memory.
constexpr long LibraryMemoryLimit = 1L << 30;
// Real files have at most a few dozen scans; thousands of tiny scans that each walk the whole
// coefficient buffer are a known way to make a small file decode for minutes.
constexpr int MaxScans = 500;
// The most Rgb24 bytes one byte of entropy-coded data can turn into. Huffman coding spends at least
// one bit per 8 x 8 block (a progressive DC scan); arithmetic coding can spend far less.
constexpr int64_t HuffmanExpansion = 2048;
constexpr int64_t ArithmeticExpansion = 8192;

// ---------------------------------------------------------------------------------------------
// Error manager. Library errors longjmp back into Guarded(); a C++ exception never crosses the
// library's frames.

struct TJpegErrorManager : jpeg_error_mgr {
    std::jmp_buf Jump;
    bool Armed = false;
    bool* AbortFlag = nullptr;
    int LastWarningCode = 0;
    bool DataLost = false; // a warning said that part of the picture could not be decoded
    char Message[JMSG_LENGTH_MAX] = {};
    // Why the library gave up, for the user: the first error, with its numbers.
    bool Failed = false;
    int ErrorCode = 0;
    int ErrorNumber = 0; // the error's first number (a precision, a dimension)
    char Reason[JMSG_LENGTH_MAX] = {};
    bool TooManyScans = false;
    // The first warning that lost picture data, and whether the data ran out.
    char LossText[JMSG_LENGTH_MAX] = {};
    bool EndOfData = false;
};

// Warnings after which the library made up part of the picture itself. Extraneous bytes between
// segments, odd progressions and unknown colour transforms still leave every pixel decoded.
bool LosesData(const jpeg_error_mgr& err, int code)
{
    if (code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER || code == JWRN_MUST_RESYNC || code == JWRN_HUFF_BAD_CODE)
        return true;
    // The arithmetic decoder's warning has no fixed code in a version 62 header: found by its text.
    return code >= 0 && code <= err.last_jpeg_message && err.jpeg_message_table
        && std::strcmp(err.jpeg_message_table[code], "Corrupt JPEG data: bad arithmetic code") == 0;
}

// The library's text for a message code with every printf conversion written as "?".
void FormatText(const jpeg_error_mgr& err, int code, char* out, size_t outSize)
{
    const char* format = nullptr;
    if (code >= 0 && code <= err.last_jpeg_message && err.jpeg_message_table)
        format = err.jpeg_message_table[code];
    else if (err.addon_message_table && code >= err.first_addon_message && code <= err.last_addon_message)
        format = err.addon_message_table[code - err.first_addon_message];
    size_t n = 0;
    auto put = [&](char c) {
        if (n + 1 < outSize)
            out[n++] = c;
    };
    for (const char* p = format; p && *p; ++p) {
        if (*p != '%') {
            put(*p);
        } else if (p[1] == '%') {
            put('%');
            ++p;
        } else {
            ++p;
            while (*p && std::strchr("-+ #0123456789.hlLqjzt", *p))
                ++p;
            put('?');
            if (!*p)
                break;
        }
    }
    if (outSize > 0)
        out[n] = 0;
}

// The library's text for the current message with its numbers or its string filled in.
void MessageText(const jpeg_error_mgr& err, char* out, size_t outSize)
{
    const int code = err.msg_code;
    const char* format = nullptr;
    if (code >= 0 && code <= err.last_jpeg_message && err.jpeg_message_table)
        format = err.jpeg_message_table[code];
    else if (err.addon_message_table && code >= err.first_addon_message && code <= err.last_addon_message)
        format = err.addon_message_table[code - err.first_addon_message];
    if (!format) {
        std::snprintf(out, outSize, "error %d", code);
        return;
    }
    const int* i = err.msg_parm.i;
    if (std::strstr(format, "%s"))
        std::snprintf(out, outSize, format, err.msg_parm.s);
    else
        std::snprintf(out, outSize, format, i[0], i[1], i[2], i[3], i[4], i[5], i[6], i[7]);
}

TJpegErrorManager& ErrorOf(j_common_ptr cinfo)
{
    return *static_cast<TJpegErrorManager*>(cinfo->err);
}

[[noreturn]] void ErrorExit(j_common_ptr cinfo)
{
    TJpegErrorManager& err = ErrorOf(cinfo);
    if (err.AbortFlag)
        *err.AbortFlag = true;
    if (!err.Failed) {
        err.Failed = true;
        err.ErrorCode = err.msg_code;
        err.ErrorNumber = err.msg_parm.i[0];
        MessageText(err, err.Reason, sizeof err.Reason);
    }
    FormatText(err, err.msg_code, err.Message, sizeof err.Message);
    if (!err.Armed)
        std::terminate(); // every library call runs inside Guarded()
    std::longjmp(err.Jump, 1);
}

void EmitMessage(j_common_ptr cinfo, int level)
{
    if (level == -1) {
        TJpegErrorManager& err = ErrorOf(cinfo);
        ++err.num_warnings;
        err.LastWarningCode = err.msg_code;
        if (err.msg_code == JWRN_JPEG_EOF)
            err.EndOfData = true;
        if (LosesData(err, err.msg_code)) {
            if (!err.DataLost)
                MessageText(err, err.LossText, sizeof err.LossText);
            err.DataLost = true;
        }
    }
}

void OutputMessage(j_common_ptr) { }

void FormatMessage(j_common_ptr cinfo, char* buffer)
{
    FormatText(*cinfo->err, cinfo->err->msg_code, buffer, JMSG_LENGTH_MAX);
}

void ResetErrorManager(j_common_ptr cinfo)
{
    TJpegErrorManager& err = ErrorOf(cinfo);
    err.num_warnings = 0;
    err.msg_code = 0;
    err.LastWarningCode = 0;
    err.DataLost = false;
    err.LossText[0] = 0;
    err.EndOfData = false;
}

void InstallErrorManager(TJpegErrorManager& err, bool* abortFlag)
{
    jpeg_std_error(&err);
    err.error_exit = ErrorExit;
    err.emit_message = EmitMessage;
    err.output_message = OutputMessage;
    err.format_message = FormatMessage;
    err.reset_error_mgr = ResetErrorManager;
    err.AbortFlag = abortFlag;
}

// Runs library calls; false when the library raised an error (the error manager holds its text).
// f must create no object with a destructor: a longjmp may leave it.
template <class F> [[gnu::noinline]] bool Guarded(TJpegErrorManager& err, F&& f)
{
    err.Armed = true;
    if (setjmp(err.Jump) != 0) {
        err.Armed = false;
        return false;
    }
    f();
    err.Armed = false;
    return true;
}

void CheckScanCount(j_common_ptr cinfo)
{
    if (cinfo->is_decompressor && reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > MaxScans) {
        ErrorOf(cinfo).TooManyScans = true;
        cinfo->err->msg_code = JERR_BAD_SCAN_SCRIPT;
        (*cinfo->err->error_exit)(cinfo);
    }
}

// Why a read failed, from what the error manager saw.
void FailRead(const TProgressRec& progress, const TJpegErrorManager& err)
{
    const std::string library = std::string("libjpeg: ") + err.Reason;
    if (err.TooManyScans) {
        progress.Fail(TIEFailure::Unsupported, "JPEG: more than " + std::to_string(MaxScans) + " scans");
    } else if (err.Failed) {
        switch (err.ErrorCode) {
        case JERR_NO_SOI: progress.Fail(TIEFailure::NotThisFormat, library); break;
        case JERR_INPUT_EMPTY:
        case JERR_INPUT_EOF: progress.Fail(TIEFailure::Truncated, library); break;
        case JERR_BAD_PRECISION:
            progress.Fail(
                TIEFailure::Unsupported, "JPEG: " + std::to_string(err.ErrorNumber) + "-bit samples are not supported");
            break;
        case JERR_ARITH_NOTIMPL:
        case JERR_NOT_COMPILED:
        case JERR_NOTIMPL:
        case JERR_CONVERSION_NOTIMPL:
        case JERR_COMPONENT_COUNT:
        case JERR_EMPTY_IMAGE: progress.Fail(TIEFailure::Unsupported, library); break;
        case JERR_IMAGE_TOO_BIG:
        case JERR_WIDTH_OVERFLOW: progress.Fail(TIEFailure::TooLarge, library); break;
        case JERR_NO_BACKING_STORE:
            // Past LibraryMemoryLimit the library asks for backing store, which it has none of.
            progress.Fail(TIEFailure::TooLarge, "image too large for the decoder's 1 GiB memory limit");
            break;
        case JERR_OUT_OF_MEMORY: progress.Fail(TIEFailure::OutOfMemory, library); break;
        default:
            // An error after the data ran out is a consequence of the cut.
            progress.Fail(err.EndOfData ? TIEFailure::Truncated : TIEFailure::Corrupt, library);
            break;
        }
    } else if (err.EndOfData) {
        progress.Fail(TIEFailure::Truncated, "libjpeg: Premature end of JPEG file");
    } else if (err.DataLost) {
        progress.Fail(TIEFailure::Corrupt, std::string("libjpeg: ") + err.LossText);
    } else {
        progress.Fail(TIEFailure::Corrupt, "JPEG: the decoder stopped without saying why");
    }
}

// ---------------------------------------------------------------------------------------------
// Source manager over a stream.

struct TJpegSource : jpeg_source_mgr {
    TIEStream* Stream = nullptr;
    const TProgressRec* Progress = nullptr;
    bool StartOfFile = true;
    bool AtEnd = false; // the buffer holds the end-of-image marker supplied for missing data
    std::unique_ptr<JOCTET[]> Buffer;
};

TJpegSource& SourceOf(j_decompress_ptr cinfo)
{
    return *static_cast<TJpegSource*>(cinfo->src);
}

void InitSource(j_decompress_ptr cinfo)
{
    SourceOf(cinfo).StartOfFile = true;
}

boolean FillInputBuffer(j_decompress_ptr cinfo)
{
    TJpegSource& src = SourceOf(cinfo);
    int64_t got = 0;
    try {
        got = src.Stream->Read(src.Buffer.get(), StreamBufferSize);
    } catch (...) {
        // A stream that fails by raising ends the data; the exception must not cross the library.
        got = 0;
        if (src.Progress)
            src.Progress->Fail(TIEFailure::Truncated, "truncated: the stream failed to read");
    }
    if (got <= 0) {
        if (src.StartOfFile && src.Progress)
            src.Progress->Fail(TIEFailure::Truncated, "truncated: no JPEG data");
        // Missing data reads as the end of the image: the library fills the rest. The warning is
        // the one the library's own file source gives.
        WARNMS(cinfo, JWRN_JPEG_EOF);
        src.Buffer[0] = 0xFF;
        src.Buffer[1] = JPEG_EOI;
        got = 2;
        src.AtEnd = true;
    }
    src.next_input_byte = src.Buffer.get();
    src.bytes_in_buffer = static_cast<size_t>(got);
    src.StartOfFile = false;
    return TRUE;
}

void SkipInputData(j_decompress_ptr cinfo, long count)
{
    TJpegSource& src = SourceOf(cinfo);
    if (count <= 0)
        return;
    while (count > static_cast<long>(src.bytes_in_buffer)) {
        count -= static_cast<long>(src.bytes_in_buffer);
        FillInputBuffer(cinfo);
        if (src.AtEnd)
            return; // nothing left to skip: the library reads the end-of-image marker next
    }
    src.next_input_byte += count;
    src.bytes_in_buffer -= static_cast<size_t>(count);
}

void TermSource(j_decompress_ptr) { }

void AttachSource(jpeg_decompress_struct& cinfo, TJpegSource& src, TIEStream& stream, const TProgressRec& progress)
{
    src.Stream = &stream;
    src.Progress = &progress;
    src.AtEnd = false;
    if (!src.Buffer)
        src.Buffer = std::make_unique<JOCTET[]>(StreamBufferSize);
    src.init_source = InitSource;
    src.fill_input_buffer = FillInputBuffer;
    src.skip_input_data = SkipInputData;
    src.resync_to_restart = jpeg_resync_to_restart;
    src.term_source = TermSource;
    src.next_input_byte = nullptr;
    src.bytes_in_buffer = 0;
    cinfo.src = &src;
}

// ---------------------------------------------------------------------------------------------
// Destination manager over a stream.

struct TJpegDestination : jpeg_destination_mgr {
    TIEStream* Stream = nullptr;
    const TProgressRec* Progress = nullptr;
    std::unique_ptr<JOCTET[]> Buffer;
    std::exception_ptr Failure; // raised by the stream; rethrown once the library is out of the way

    void Flush(size_t count)
    {
        if (count == 0 || Progress->Aborted())
            return; // after a failed write nothing more goes out
        try {
            if (Stream->Write(Buffer.get(), static_cast<int64_t>(count)) != static_cast<int64_t>(count))
                Progress->Fail(TIEFailure::WriteFailed, "JPEG: write failed");
        } catch (...) {
            Failure = std::current_exception();
            Progress->Fail(TIEFailure::WriteFailed, "JPEG: write failed");
        }
    }
};

TJpegDestination& DestinationOf(j_compress_ptr cinfo)
{
    return *static_cast<TJpegDestination*>(cinfo->dest);
}

void InitDestination(j_compress_ptr cinfo)
{
    TJpegDestination& dest = DestinationOf(cinfo);
    dest.next_output_byte = dest.Buffer.get();
    dest.free_in_buffer = StreamBufferSize;
}

boolean EmptyOutputBuffer(j_compress_ptr cinfo)
{
    TJpegDestination& dest = DestinationOf(cinfo);
    dest.Flush(StreamBufferSize);
    dest.next_output_byte = dest.Buffer.get();
    dest.free_in_buffer = StreamBufferSize;
    return TRUE;
}

void TermDestination(j_compress_ptr cinfo)
{
    TJpegDestination& dest = DestinationOf(cinfo);
    dest.Flush(StreamBufferSize - dest.free_in_buffer);
}

// ---------------------------------------------------------------------------------------------
// Library objects, released however a call ends.

struct TDecompressor {
    jpeg_decompress_struct Info {};
    TJpegErrorManager Error;
    jpeg_progress_mgr ScanLimit {};
    TJpegSource Tables, Source;
    bool Created = false;

    ~TDecompressor()
    {
        if (Created)
            jpeg_destroy_decompress(&Info); // safe on a half-created object: it checks the memory manager
    }
};

struct TCompressor {
    jpeg_compress_struct Info {};
    TJpegErrorManager Error;
    TJpegDestination Destination;
    bool Created = false;

    ~TCompressor()
    {
        if (Created)
            jpeg_destroy_compress(&Info);
    }
};

J_DCT_METHOD DctMethod(uint8_t code)
{
    switch (code) {
    case 1: return JDCT_IFAST;
    case 2: return JDCT_FLOAT;
    default: return JDCT_ISLOW;
    }
}

int32_t ToDpi(double v)
{
    if (!(v > 0))
        return 0;
    return v >= double(std::numeric_limits<int32_t>::max()) ? std::numeric_limits<int32_t>::max()
                                                            : static_cast<int32_t>(v);
}

void StoreMarkers(const jpeg_decompress_struct& cinfo, TIOParamsVals& params)
{
    params.JpegMarkers.clear();
    bool first = true;
    for (jpeg_saved_marker_ptr m = cinfo.marker_list; m; m = m->next) {
        // The leading JFIF header is the writer's to generate again.
        const bool skip = first && m->marker == JPEG_APP0;
        first = false;
        if (skip)
            continue;
        TIEMarker marker;
        marker.Code = m->marker;
        marker.Data.assign(m->data, m->data + m->data_length);
        params.JpegMarkers.push_back(std::move(marker));
    }
}

// How decoded rows reach the buffer.
enum class TRowPath { Direct, Cmyk };

} // namespace

// ---------------------------------------------------------------------------------------------
// Row conversions

namespace {

// floor(x / m) for x < 2^16 and 1 <= m <= 255 is (x * Reciprocal[m]) >> 32: the error of the
// rounded-up reciprocal stays below 2^-16, less than the distance 1/m to the next integer.
constexpr std::array<uint64_t, 256> MakeReciprocals()
{
    std::array<uint64_t, 256> r {};
    for (uint64_t m = 1; m < 256; ++m)
        r[m] = ((uint64_t(1) << 32) + m - 1) / m;
    return r;
}
constexpr std::array<uint64_t, 256> Reciprocal = MakeReciprocals();

} // namespace

void CmykToBgr(const uint8_t* cmyk, uint8_t* bgr, int64_t count)
{
    for (int64_t i = 0; i < count; ++i, cmyk += 4, bgr += 3) {
        const unsigned k = cmyk[3];
        bgr[0] = static_cast<uint8_t>(cmyk[2] * k / 255);
        bgr[1] = static_cast<uint8_t>(cmyk[1] * k / 255);
        bgr[2] = static_cast<uint8_t>(cmyk[0] * k / 255);
    }
}

void BgrToCmyk(const uint8_t* bgr, uint8_t* cmyk, int64_t count)
{
    for (int64_t i = 0; i < count; ++i, bgr += 3, cmyk += 4) {
        const unsigned b = bgr[0], g = bgr[1], r = bgr[2];
        unsigned m = std::max(r, std::max(g, b));
        if (m == 0)
            m = 1;
        const uint64_t q = Reciprocal[m];
        cmyk[0] = static_cast<uint8_t>((uint64_t(r * 255) * q) >> 32);
        cmyk[1] = static_cast<uint8_t>((uint64_t(g * 255) * q) >> 32);
        cmyk[2] = static_cast<uint8_t>((uint64_t(b * 255) * q) >> 32);
        cmyk[3] = static_cast<uint8_t>(m);
    }
}

// ---------------------------------------------------------------------------------------------
// Reader

void ReadJpegStream(TIEStream& stream, TIEStream* tables, TIEBitmap& bitmap, bool rawComponents, bool headerOnly,
    TProgressRec& progress, TIOParamsVals& params)
{
    params.JpegWarningTotal = 0;
    params.JpegWarningCode = 0;
    const int64_t start = FindJpegStart(stream);
    if (start < 0 || stream.Seek(start) != start) {
        progress.Fail(TIEFailure::NotThisFormat, "not a JPEG file: no start of image marker");
        return;
    }

    bool* abortFlag = progress.Aborting;
    TDecompressor d;
    jpeg_decompress_struct& cinfo = d.Info;
    TJpegErrorManager& err = d.Error;
    InstallErrorManager(err, abortFlag);
    cinfo.err = &err;
    d.Created = true;
    if (!Guarded(err, [&] { jpeg_create_decompress(&cinfo); })) {
        FailRead(progress, err);
        return;
    }
    cinfo.mem->max_memory_to_use = LibraryMemoryLimit;
    d.ScanLimit.progress_monitor = CheckScanCount;
    cinfo.progress = &d.ScanLimit;
    if (progress.Aborted())
        return;

    if (tables && tables != &stream) {
        AttachSource(cinfo, d.Tables, *tables, progress);
        if (!Guarded(err, [&] { jpeg_read_header(&cinfo, FALSE); }))
            throw EIEJpegException(err.Message);
        err.DataLost = false; // only the image's own data counts
    }
    AttachSource(cinfo, d.Source, stream, progress);
    if (progress.Aborted())
        return;

    const int64_t available = stream.Size() - start;
    TRowPath path = TRowPath::Direct;
    int32_t width = 0, height = 0;
    bool started = false;
    const bool headerRead = Guarded(err, [&] {
        jpeg_save_markers(&cinfo, JPEG_COM, 0xFFFF);
        for (int m = 0; m < 16; ++m)
            jpeg_save_markers(&cinfo, JPEG_APP0 + m, 0xFFFF);
        jpeg_read_header(&cinfo, TRUE);
    });
    if (headerRead && !progress.Aborted()) {
        params.BitsPerSample = 8;
        bool supported = true;
        switch (cinfo.jpeg_color_space) {
        case JCS_GRAYSCALE:
            params.JpegColorSpace = JpegGray;
            params.SamplesPerPixel = 1;
            cinfo.out_color_space = JCS_EXT_BGR;
            break;
        case JCS_RGB:
            params.JpegColorSpace = JpegRgb;
            params.SamplesPerPixel = 3;
            // The library reorders to blue-green-red itself; raw components keep the stored order.
            cinfo.out_color_space = rawComponents ? JCS_RGB : JCS_EXT_BGR;
            break;
        case JCS_YCbCr:
            params.JpegColorSpace = JpegYCbCr;
            params.SamplesPerPixel = 3;
            cinfo.out_color_space = rawComponents ? JCS_YCbCr : JCS_EXT_BGR;
            break;
        case JCS_CMYK:
            params.JpegColorSpace = JpegCmyk;
            params.SamplesPerPixel = 4;
            cinfo.out_color_space = JCS_CMYK;
            path = TRowPath::Cmyk;
            break;
        case JCS_YCCK:
            params.JpegColorSpace = JpegYcck;
            params.SamplesPerPixel = 4;
            cinfo.out_color_space = JCS_CMYK;
            path = TRowPath::Cmyk;
            break;
        default:
            // Two components, or more than four: no meaning we could give them as Rgb24 rows.
            supported = false;
            break;
        }
        cinfo.dct_method = DctMethod(params.JpegDctMethod);

        switch (cinfo.density_unit) {
        case 0:
        case 1:
            params.SetDpiX(cinfo.X_density);
            params.SetDpiY(cinfo.Y_density);
            break;
        case 2:
            params.SetDpiX(static_cast<int32_t>(std::trunc(cinfo.X_density * 2.54)));
            params.SetDpiY(static_cast<int32_t>(std::trunc(cinfo.Y_density * 2.54)));
            break;
        default: break;
        }

        params.FreeColorMap();
        params.JpegProgressive = cinfo.progressive_mode;
        params.JpegOriginalWidth = static_cast<int32_t>(cinfo.image_width);
        params.JpegOriginalHeight = static_cast<int32_t>(cinfo.image_height);

        int divisor = 1;
        switch (params.JpegScale) {
        case 2: divisor = 2; break;
        case 3: divisor = 4; break;
        case 4: divisor = 8; break;
        case 0:
            if (params.Width > 0 && params.Height > 0) {
                for (int n = 3; n > 0; --n) {
                    if (int64_t(cinfo.image_width >> n) >= params.Width
                        && int64_t(cinfo.image_height >> n) >= params.Height) {
                        divisor = 1 << n;
                        break;
                    }
                }
            }
            break;
        default: break;
        }
        cinfo.scale_num = 1;
        cinfo.scale_denom = static_cast<unsigned>(divisor);
        if (params.DecodeMinWidth > 0 && params.DecodeMinHeight > 0) {
            // The library scales by M/8, rounding sizes up: the smallest M that still gives enough.
            for (unsigned m = 1; m <= 8; ++m) {
                if ((uint64_t(cinfo.image_width) * m + 7) / 8 >= uint64_t(params.DecodeMinWidth)
                    && (uint64_t(cinfo.image_height) * m + 7) / 8 >= uint64_t(params.DecodeMinHeight)) {
                    cinfo.scale_num = m;
                    cinfo.scale_denom = 8;
                    divisor = int(8 / m);
                    break;
                }
            }
        }
        params.JpegScaleUsed = divisor;

        if (!supported) {
            progress.Fail(TIEFailure::Unsupported,
                "JPEG: " + std::to_string(cinfo.num_components) + " colour components are not supported");
        } else if (headerOnly) {
            // The output size without starting: starting would read a progressive file whole.
            if (Guarded(err, [&] { jpeg_calc_output_dimensions(&cinfo); })) {
                params.Width = static_cast<int32_t>(cinfo.output_width);
                params.Height = static_cast<int32_t>(cinfo.output_height);
            } else {
                FailRead(progress, err);
            }
        } else if (!IEPlausibleSize(cinfo.image_width, cinfo.image_height, 24, available,
                       cinfo.arith_code ? ArithmeticExpansion : HuffmanExpansion)) {
            // Checked on the stored size: progressive files keep coefficients for all of it.
            IEFailImplausibleSize(progress, cinfo.image_width, cinfo.image_height, 24, available);
        } else if (!Guarded(err, [&] { jpeg_start_decompress(&cinfo); })) {
            FailRead(progress, err);
        } else if (!progress.Aborted()) {
            started = true;
            width = static_cast<int32_t>(cinfo.output_width);
            height = static_cast<int32_t>(cinfo.output_height);
            params.Width = width;
            params.Height = height;
        }
    } else if (!headerRead) {
        FailRead(progress, err);
    } else {
        progress.Abort();
    }

    if (started) {
        if (!bitmap.Allocate(width, height, TIEPixelFormat::Rgb24)) {
            progress.Fail(TIEFailure::OutOfMemory,
                "not enough memory for " + std::to_string(width) + " x " + std::to_string(height) + " pixels");
        } else {
            TAccessScope mode(bitmap, 2);
            progress.SetRows(height);
            const size_t pixelBytes = size_t(width) * 3;
            const size_t rowLength = static_cast<size_t>(bitmap.RowLength());
            std::vector<uint8_t> scratch(path == TRowPath::Cmyk ? size_t(width) * 4 : 0);
            // The profile's markers came with the header; the rows are inverted as Adobe writes them.
            std::unique_ptr<TCmykToSrgb> managed;
            if (path == TRowPath::Cmyk && params.CmykToSrgb) {
                StoreMarkers(cinfo, params);
                managed = std::make_unique<TCmykToSrgb>(IccProfileFromJpegMarkers(params.JpegMarkers));
                if (!managed->Ready()) {
                    params.CmykToSrgbProblem = managed->Problem();
                    managed.reset();
                }
            }
            int32_t y = 0;
            bool libraryFailed = false;
            while (cinfo.output_scanline < cinfo.output_height && y < height) {
                uint8_t* row = bitmap.RowPointer(y);
                JSAMPROW target = path == TRowPath::Cmyk ? scratch.data() : row;
                JDIMENSION got = 0;
                if (!Guarded(err, [&] { got = jpeg_read_scanlines(&cinfo, &target, 1); })) {
                    libraryFailed = true;
                    break;
                }
                if (got == 0)
                    break;
                if (managed)
                    managed->Convert(scratch.data(), row, width);
                else if (path == TRowPath::Cmyk)
                    CmykToBgr(scratch.data(), row, width);
                std::memset(row + pixelBytes, 0, rowLength - pixelBytes);
                ++y;
                progress.Report(y);
                if (progress.Aborted())
                    break;
            }
            if (y < height) {
                if (libraryFailed)
                    FailRead(progress, err);
                else if (!progress.Aborted())
                    progress.Fail(TIEFailure::Truncated,
                        "truncated: " + std::to_string(y) + " of " + std::to_string(height) + " rows");
                else
                    progress.Abort();
                for (int32_t k = y; k < height; ++k)
                    std::memset(bitmap.RowPointer(k), 0, rowLength);
            }
        }
        // Rows the library made up for missing or damaged data are no picture of the file.
        if (err.DataLost)
            FailRead(progress, err);
    }

    StoreMarkers(cinfo, params);
    // Pixels turned into sRGB leave their profile behind (the new file carries none).
    if (started && params.CmykToSrgb && path == TRowPath::Cmyk && params.CmykToSrgbProblem.empty())
        params.JpegMarkers.erase(
            std::remove_if(params.JpegMarkers.begin(), params.JpegMarkers.end(), IsJpegIccMarker),
            params.JpegMarkers.end());

    if (started && !progress.Aborted()) {
        // Trailing trouble after the last row does not spoil the image.
        err.AbortFlag = nullptr;
        Guarded(err, [&] { jpeg_finish_decompress(&cinfo); });
    }
    if (err.num_warnings > 0) {
        params.JpegWarningTotal
            = static_cast<int32_t>(std::min<long>(err.num_warnings, std::numeric_limits<int32_t>::max()));
        params.JpegWarningCode = err.LastWarningCode;
    }
}

void JPEGReadFunction(
    TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, bool paramsOnly)
{
    ReadJpegStream(stream, nullptr, bitmap, false, paramsOnly, progress, params);
}

// ---------------------------------------------------------------------------------------------
// Writer

void WriteJpegStream(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress)
{
    std::unique_ptr<TIEBitmap> copy;
    TIEBitmap* image = &bitmap;
    if (bitmap.PixelFormat() != TIEPixelFormat::Rgb24 && bitmap.PixelFormat() != TIEPixelFormat::Empty) {
        copy = std::make_unique<TIEBitmap>();
        copy->AssignFrom(bitmap);
        copy->SetPixelFormat(TIEPixelFormat::Rgb24);
        image = copy.get();
    }
    const int32_t width = image->Width(), height = image->Height();
    if (width <= 0 || height <= 0 || image->PixelFormat() != TIEPixelFormat::Rgb24) {
        if (width <= 0 || height <= 0)
            progress.Fail(TIEFailure::WriteFailed, "JPEG: nothing to write: the image is empty");
        else
            progress.Fail(TIEFailure::OutOfMemory,
                "not enough memory to convert " + std::to_string(width) + " x " + std::to_string(height)
                    + " pixels for writing");
        return;
    }

    bool* abortFlag = progress.Aborting;
    TCompressor c;
    jpeg_compress_struct& cinfo = c.Info;
    TJpegErrorManager& err = c.Error;
    InstallErrorManager(err, abortFlag);
    cinfo.err = &err;
    c.Created = true;
    // A library error leaves with the library's words in the status and in the exception.
    auto fail = [&progress, &err]() {
        const TIEFailure failure = err.ErrorCode == JERR_IMAGE_TOO_BIG ? TIEFailure::TooLarge
            : err.ErrorCode == JERR_OUT_OF_MEMORY                      ? TIEFailure::OutOfMemory
                                                                       : TIEFailure::WriteFailed;
        progress.Fail(failure, std::string("libjpeg: ") + err.Reason);
        return EIEJpegException(err.Message);
    };
    if (!Guarded(err, [&] { jpeg_create_compress(&cinfo); }))
        throw fail();
    TJpegDestination& dest = c.Destination;
    dest.Stream = &stream;
    dest.Progress = &progress;
    dest.Buffer = std::make_unique<JOCTET[]>(StreamBufferSize);
    dest.init_destination = InitDestination;
    dest.empty_output_buffer = EmptyOutputBuffer;
    dest.term_destination = TermDestination;
    cinfo.dest = &dest;
    if (progress.Aborted())
        return;

    J_COLOR_SPACE space = JCS_RGB;
    bool cmykInput = false;
    switch (params.JpegColorSpace) {
    case JpegGray: space = JCS_GRAYSCALE; break;
    case JpegYCbCr: space = JCS_YCbCr; break;
    case JpegCmyk:
        space = JCS_CMYK;
        cmykInput = true;
        break;
    case JpegYcck:
        space = JCS_YCCK;
        cmykInput = true;
        break;
    default: break;
    }
    // The JFIF density fields are 16 bits wide.
    auto density = [](int32_t dpi, int32_t fallback) {
        return static_cast<UINT16>(std::clamp(dpi == 0 ? fallback : dpi, 1, 65535));
    };
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = cmykInput ? 4 : 3;
    cinfo.in_color_space = cmykInput ? JCS_CMYK : JCS_EXT_BGR;
    const UINT16 xDensity = density(params.DpiX(), TImageIOBase::DefaultDpiX);
    const UINT16 yDensity = density(params.DpiY(), TImageIOBase::DefaultDpiY);
    const int smoothing = std::clamp(params.JpegSmoothing, 0, 100);

    const bool started = Guarded(err, [&] {
        jpeg_set_defaults(&cinfo);
        jpeg_set_colorspace(&cinfo, space);
        cinfo.density_unit = 1;
        cinfo.X_density = xDensity;
        cinfo.Y_density = yDensity;
        cinfo.dct_method = DctMethod(params.JpegDctMethod);
        cinfo.optimize_coding = params.JpegOptimalHuffman ? TRUE : FALSE;
        cinfo.smoothing_factor = smoothing;
        jpeg_set_quality(&cinfo, params.JpegQuality, TRUE);
        if (params.JpegProgressive)
            jpeg_simple_progression(&cinfo);
        jpeg_start_compress(&cinfo, TRUE);
    });
    if (!started)
        throw fail();

    auto writeMarker = [&](uint8_t code, const std::vector<uint8_t>& data) {
        const auto length = static_cast<unsigned>(std::min<size_t>(data.size(), std::numeric_limits<unsigned>::max()));
        if (!Guarded(err, [&] { jpeg_write_marker(&cinfo, code, data.data(), length); }))
            throw fail();
    };
    // The profile goes with the pixels (IccProfile), not with the source's markers: pixels turned
    // gray or quantized no longer match it, and the run drops it then.
    const TIccPixels pixels = space == JCS_GRAYSCALE ? TIccPixels::Gray
        : cmykInput                                  ? TIccPixels::Cmyk
                                                     : TIccPixels::Rgb;
    bool profileWritten = !IccProfileFits(params.IccProfile, pixels);
    auto writeProfile = [&] {
        if (!profileWritten)
            for (const std::vector<uint8_t>& payload : JpegIccPayloads(params.IccProfile))
                writeMarker(JPEG_APP0 + 2, payload);
        profileWritten = true;
    };
    // Blocks read through Exiv2 go in where the source's own markers were dropped (trimmed by the
    // metadata policy, or stale after the pixels were turned); kept markers stay byte for byte.
    if (params.Carried.Valid) {
        auto kept = [&](uint8_t code, std::string_view prefix) {
            return std::any_of(params.JpegMarkers.begin(), params.JpegMarkers.end(), [&](const TIEMarker& m) {
                return m.Code == code && m.Data.size() >= prefix.size()
                    && std::memcmp(m.Data.data(), prefix.data(), prefix.size()) == 0;
            });
        };
        const TJpegMetadataMarkers own = JpegMetadataMarkers(params, width, height);
        if (!own.Exif.empty() && !kept(JPEG_APP0 + 1, std::string_view("Exif\0", 5)))
            writeMarker(JPEG_APP0 + 1, own.Exif);
        if (!own.Xmp.empty() && !kept(JPEG_APP0 + 1, "http://ns.adobe.com/xap/1.0/"))
            writeMarker(JPEG_APP0 + 1, own.Xmp);
        if (!own.Iptc.empty() && !kept(JPEG_APP0 + 13, "")) {
            writeProfile();
            writeMarker(JPEG_APP0 + 13, own.Iptc);
        }
    }
    for (const TIEMarker& m : params.JpegMarkers) {
        // Only application markers and comments belong after the header; the library writes the
        // Adobe marker (APP14) itself when the colour space needs one.
        const bool application = m.Code >= JPEG_APP0 && m.Code <= JPEG_APP0 + 15 && m.Code != JPEG_APP0 + 14;
        if ((!application && m.Code != JPEG_COM) || IsJpegIccMarker(m))
            continue;
        if (m.Code > JPEG_APP0 + 1)
            writeProfile(); // after the EXIF block, where cameras put it
        writeMarker(m.Code, m.Data);
    }
    writeProfile();

    TAccessScope mode(*image, 1);
    progress.SetRows(height);
    std::vector<uint8_t> scratch(cmykInput ? size_t(width) * 4 : 0);
    int64_t counter = 0;
    while (cinfo.next_scanline < cinfo.image_height && !progress.Aborted()) {
        uint8_t* row = image->RowPointer(static_cast<int32_t>(cinfo.next_scanline));
        JSAMPROW source = row;
        if (cmykInput) {
            BgrToCmyk(row, scratch.data(), width);
            source = scratch.data();
        }
        JDIMENSION accepted = 0;
        if (!Guarded(err, [&] { accepted = jpeg_write_scanlines(&cinfo, &source, 1); }))
            throw fail();
        if (accepted == 0) {
            progress.Fail(TIEFailure::WriteFailed,
                "JPEG: the encoder took no row at row " + std::to_string(counter) + " of " + std::to_string(height));
            break;
        }
        counter += accepted;
        progress.Report(counter);
    }
    if (!progress.Aborted() && !Guarded(err, [&] { jpeg_finish_compress(&cinfo); }))
        throw fail();
    if (dest.Failure)
        std::rethrow_exception(dest.Failure);
}

// ---------------------------------------------------------------------------------------------
// Metadata of a JPEG load

int JpegMarkerIndex(const TIEMarkerList& markers, uint8_t code)
{
    for (size_t i = 0; i < markers.size(); ++i)
        if (markers[i].Code == code)
            return static_cast<int>(i);
    return -1;
}

namespace {

// IPTC datasets: 0x1C, record, dataset, 16-bit length (or, with its top bit set, the number of
// bytes of a longer length that follows), data.
void ParseDatasets(const uint8_t* d, size_t n, std::vector<TIEIptcRecord>& records)
{
    size_t p = 0;
    while (n - p >= 5 && d[p] == 0x1C) {
        TIEIptcRecord r;
        r.Record = d[p + 1];
        r.DataSet = d[p + 2];
        uint32_t length = Be16(d + p + 3);
        p += 5;
        if (length & 0x8000) {
            const size_t k = length & 0x7FFF;
            if (k == 0 || k > 4 || k > n - p)
                return;
            length = 0;
            for (size_t i = 0; i < k; ++i)
                length = (length << 8) | d[p + i];
            p += k;
        }
        if (length > n - p)
            return;
        r.Data.assign(d + p, d + p + length);
        p += length;
        records.push_back(std::move(r));
    }
}

// Decodes the JPEG thumbnail of the second directory, when it is a small one.
std::shared_ptr<TIEBitmap> ReadThumbnail(TTiffReader& reader, const TTiffDirectory& ifd1)
{
    constexpr int32_t MaxSide = 1024;
    const uint32_t offset = reader.GetUnsigned(ifd1, 513, 0);
    const uint32_t length = reader.GetUnsigned(ifd1, 514, 0);
    if (offset == 0 || length == 0 || length > reader.DataSize() || offset > reader.DataSize() - length)
        return nullptr;
    TTiffEntry raw;
    raw.Type = TiffUndefined;
    raw.Count = length;
    raw.Offset = offset;
    std::vector<uint8_t> bytes;
    if (!reader.Raw(raw, bytes))
        return nullptr;
    try {
        for (const bool headerOnly : { true, false }) {
            TIEMemoryStream in(bytes.data(), int64_t(bytes.size()));
            TIOParamsVals params;
            bool aborting = false;
            TProgressRec progress;
            progress.Aborting = &aborting;
            auto thumb = std::make_shared<TIEBitmap>();
            thumb->SetLocation(ieMemoryBlock);
            ReadJpegStream(in, nullptr, *thumb, false, headerOnly, progress, params);
            if (aborting || params.Width > MaxSide || params.Height > MaxSide)
                return nullptr;
            if (!headerOnly)
                return thumb;
        }
    } catch (const std::exception&) {
    }
    return nullptr;
}

} // namespace

bool ParseExifBlock(const uint8_t* data, size_t size, TIEExifBlock& exif)
{
    // "Exif" and two zero bytes; a few writers put 0xFF in the last one.
    if (!data || size < 6 || std::memcmp(data, "Exif\0", 5) != 0)
        return false;
    TIEMemoryStream in(data + 6, int64_t(size - 6));
    TTiffReader reader;
    TTiffDirectory ifd0;
    if (!reader.Open(in) || !reader.ReadDirectory(reader.FirstDirectoryOffset(), ifd0))
        return false;
    TIEExifBlock e;
    ReadExifFields(reader, ifd0, e);
    TTiffDirectory ifd1;
    if (ifd0.NextOffset != 0 && ifd0.NextOffset != ifd0.Offset && reader.ReadDirectory(ifd0.NextOffset, ifd1))
        e.Thumbnail = ReadThumbnail(reader, ifd1);
    e.HasData = true;
    exif = std::move(e);
    return true;
}

void ParseIptcBlock(const uint8_t* data, size_t size, std::vector<TIEIptcRecord>& records)
{
    records.clear();
    if (!data)
        return;
    static const char Signature[] = "Photoshop 3.0"; // with its zero byte: 14 bytes
    if (size < sizeof Signature || std::memcmp(data, Signature, sizeof Signature) != 0) {
        ParseDatasets(data, size, records); // bare datasets, as some older writers store them
        return;
    }
    // Image resource blocks: "8BIM", id, even-padded Pascal name, 32-bit size, even-padded data.
    size_t p = sizeof Signature;
    while (size - p >= 12 && std::memcmp(data + p, "8BIM", 4) == 0) {
        const uint16_t id = Be16(data + p + 4);
        p += 6;
        const size_t name = (size_t(data[p]) + 2) & ~size_t(1);
        if (name > size - p || size - p - name < 4)
            return;
        p += name;
        const uint32_t length = Be32(data + p);
        p += 4;
        if (length > size - p)
            return;
        if (id == 0x0404)
            ParseDatasets(data + p, length, records);
        p += length;
        if (length & 1) {
            if (p == size)
                return;
            ++p;
        }
    }
}

void JpegLoadMetadata(TIOParamsVals& params)
{
    params.IccProfile = IccProfileFromJpegMarkers(params.JpegMarkers);
    const int iptc = JpegMarkerIndex(params.JpegMarkers, JPEG_APP0 + 13);
    if (iptc >= 0) {
        const auto& d = params.JpegMarkers[size_t(iptc)].Data;
        ParseIptcBlock(d.data(), d.size(), params.Iptc);
    }
    for (const TIEMarker& m : params.JpegMarkers) {
        if (m.Code != JPEG_APP0 + 1)
            continue;
        TIEExifBlock exif;
        if (!ParseExifBlock(m.Data.data(), m.Data.size(), exif))
            continue; // XMP and other APP1 payloads
        params.Exif = std::move(exif);
        if (params.Exif.Orientation >= 1 && params.Exif.Orientation <= 8)
            params.SetOrientation(params.Exif.Orientation);
        // A resolution the EXIF block does not hold is no better than the density 1 : 1.
        if (params.DpiX() == 1 && params.DpiY() == 1 && params.Exif.XResolution > 0 && params.Exif.YResolution > 0) {
            const double f = params.Exif.ResolutionUnit == 3 ? 2.54 : 1.0;
            const double x = params.Exif.XResolution * f, y = params.Exif.YResolution * f;
            params.SetDpiX(ToDpi(x));
            params.SetDpiY(ToDpi(y));
        }
        break;
    }
}

namespace {

void PrepareJpeg(const TFormatValues& v, TColorMode mode, TImageProc& proc, TIOParamsVals& p)
{
    p.JpegProgressive = v.Flag("Progressive");
    p.JpegQuality = 100 - v.Get("Compress");
    p.JpegSmoothing = v.Get("Smooth");
    if (mode == TColorMode::Gray)
        proc.ConvertToGray();
}

TIEOutputFormat JpegOutput(int index, const char* name, const char* extension)
{
    TIEOutputFormat o;
    o.Index = index;
    o.Caption = std::string("JPEG - JFIF Compliant (") + name + ")";
    o.Extension = extension;
    o.Writer = ioJPEG;
    o.Section = "JPEG";
    o.Keys = { FlagKey("Progressive"), NumberKey("Compress", 0, 100, 10), NumberKey("Smooth", 0, 100, 10) };
    o.Quality = { "Compress", true, {} };
    o.Colors = { TColorMode::Gray, TColorMode::TrueColor };
    o.Prepare = PrepareJpeg;
    o.OptionsEntry = "Invoke_JPGOptionsDialog";
    o.OptionsPreview = true;
    o.HelpPage = "JPEG_Save_Options";
    return o;
}

std::string DescribeJpeg(const TIOParamsVals& p)
{
    return "colour space " + std::to_string(int(p.JpegColorSpace)) + ", progressive "
        + (p.JpegProgressive ? "yes" : "no");
}

} // namespace

TIEFileFormatInfo JpegFormat()
{
    // Detection: the "JFIF" tag first; the start-of-image scan is the weakest test and comes late.
    TIEFileFormatInfo f;
    f.FileType = ioJPEG;
    f.CarriesMetadata = true;
    f.FullName = "JPEG Bitmap";
    f.Extensions = "JPG;JPEG;JPE";
    f.DialogPage = 4;
    f.ReadFunction = JPEGReadFunction;
    f.WriteFunction = WriteJpegStream;
    f.HasWriter = true;
    f.ContentTests = { { DetectRank::Signature + 0, JfifTagTest }, { DetectRank::Structure + 4, JpegStartTest } };
    f.Outputs = { JpegOutput(1, "JIF", "jif"), JpegOutput(2, "JPEG", "jpeg"), JpegOutput(3, "JPG", "jpg") };
    f.DescribeParams = DescribeJpeg;
    return f;
}

} // namespace pixmill
