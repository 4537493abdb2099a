// The TIFF reader's row work: decompressing the rows of a strip or tile, and turning them into pixels.

#include "imaging/codecs/jpeg.h"
#include "imaging/codecs/tifccitt.h"
#include "imaging/codecs/tiffilt.h"
#include "imaging/codecs/tiflzw.h"
#include "tiffilt_p.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <zlib.h>

namespace pixmill::tiff {

// ---------------------------------------------------------------------------------------------
// Row sources

namespace {

// Hands out uncompressed rows by copying RowBytes at a time from the strip buffer, with Pos
// marking where the next row starts.
class TRawSource final : public TRowSource {
public:
    TRawSource(const uint8_t* data, int64_t size, int64_t rowBytes)
        : Data(data)
        , Size(size)
        , RowBytes(rowBytes)
    {
    }
    bool NextRow(uint8_t* out) override
    {
        // Written as a subtraction so that Pos + RowBytes can't overflow; with Size 100 and
        // RowBytes 30, rows start at 0, 30 and 60, and the fourth call finds 30 > 10 and reports
        // the end of data.
        if (RowBytes > Size - Pos)
            return DataEnded();
        std::memcpy(out, Data + Pos, size_t(RowBytes));
        Pos += RowBytes;
        return true;
    }

private:
    const uint8_t* Data;
    int64_t Size;
    int64_t RowBytes;
    int64_t Pos = 0;
};

// Expands PackBits runs into one row per call: a header byte of 0..127 copies the next n+1 bytes,
// -1..-127 repeats the next byte 1-n times (so -3 gives 4 copies), and -128 is skipped.
class TPackBitsSource final : public TRowSource {
public:
    TPackBitsSource(const uint8_t* data, int64_t size, int64_t rowBytes)
        : Data(data)
        , Size(size)
        , RowBytes(rowBytes)
    {
    }
    bool NextRow(uint8_t* out) override
    {
        int64_t produced = 0;
        while (produced < RowBytes) {
            if (Pos >= Size)
                return DataEnded();
            const auto n = static_cast<int8_t>(Data[Pos++]);
            if (n >= 0) {
                const int64_t count = n + 1;
                // The whole literal must be present before any of it is copied.
                if (count > Size - Pos)
                    return DataEnded();
                // Bytes beyond the row are dropped: each row is coded by itself.
                const int64_t take = std::min(count, RowBytes - produced);
                std::memcpy(out + produced, Data + Pos, size_t(take));
                produced += take;
                // Pos moves past the full literal even when only part of it fit, so the next row
                // begins after this run.
                Pos += count;
            } else if (n != -128) {
                if (Pos >= Size)
                    return DataEnded();
                // A repeat run that is longer than the rest of the row is cut at the row's end,
                // and the rest of the run is dropped.
                const int64_t take = std::min<int64_t>(1 - n, RowBytes - produced);
                std::memset(out + produced, Data[Pos++], size_t(take));
                produced += take;
            }
        }
        return true;
    }

private:
    const uint8_t* Data;
    int64_t Size;
    int64_t RowBytes;
    int64_t Pos = 0;
};

// Each call passes the whole strip and the guard's handle to the decode function and copies
// RowBytes out of the pointer it returns; a null return or an empty strip ends the rows with false
// rather than DataEnded.
class TLzwSource final : public TRowSource {
public:
    TLzwSource(TTiffLzwDecodeFn decode, const uint8_t* data, int64_t size, int64_t rowBytes)
        : Decode(decode)
        , Guard(decode)
        , Data(data)
        , Size(size)
        , RowBytes(rowBytes)
    {
    }
    bool NextRow(uint8_t* out) override
    {
        if (Size <= 0)
            return false;
        const uint8_t* row = Decode(Data, Size, static_cast<int>(RowBytes), Guard.Handle());
        if (!row)
            return false;
        std::memcpy(out, row, size_t(RowBytes));
        return true;
    }

private:
    TTiffLzwDecodeFn Decode;
    TTiffLzwDecodeGuard Guard;
    const uint8_t* Data;
    int64_t Size;
    int64_t RowBytes;
};

// Chooses the CCITT routine for every row from the compression code; for T4, bit 0 of T4Options
// selects two-dimensional coding.
class TFaxSource final : public TRowSource {
public:
    TFaxSource(const TRowSourceSetup& s, const uint8_t* data, int64_t size)
        : Decoder(data, size, s.PixelWidth, s.FillOrder)
        , Compression(s.Compression)
        , TwoD((s.T4Options & 1) != 0)
    {
    }
    bool NextRow(uint8_t* out) override
    {
        if (Decoder.Exhausted())
            return DataEnded();
        if (Compression == CompHuffman)
            Decoder.DecodeHuffmanRow(out);
        else if (Compression == CompT6)
            Decoder.DecodeRow2D(out, true);
        else if (TwoD)
            Decoder.DecodeRow2D(out, false);
        else
            Decoder.DecodeRow1D(out);
        return true;
    }

private:
    TCcittDecoder Decoder;
    uint32_t Compression;
    bool TwoD;
};

// Deflate data is inflated one row at a time.
class TDeflateSource final : public TRowSource {
public:
    TDeflateSource(const uint8_t* data, int64_t size, int64_t rowBytes)
        : RowBytes(rowBytes)
    {
        Z.next_in = const_cast<Bytef*>(data);
        // zlib counts input in a uInt, so a strip larger than UINT_MAX bytes is inflated only up
        // to that length.
        Z.avail_in = static_cast<uInt>(std::min<int64_t>(size, UINT_MAX));
        // If initialisation fails, Ready stays false, the loop in NextRow never runs, and every
        // row comes back short.
        Ready = inflateInit(&Z) == Z_OK;
    }
    ~TDeflateSource() override
    {
        // inflateEnd is paired only with a successful inflateInit.
        if (Ready)
            inflateEnd(&Z);
    }
    // The z_stream holds zlib's internal state, which must be ended exactly once, so copies are
    // not allowed.
    TDeflateSource(const TDeflateSource&) = delete;
    TDeflateSource& operator=(const TDeflateSource&) = delete;

    bool NextRow(uint8_t* out) override
    {
        int64_t produced = 0;
        while (Ready && !Ended && produced < RowBytes) {
            const auto chunk = static_cast<uInt>(std::min<int64_t>(RowBytes - produced, UINT_MAX));
            Z.next_out = out + produced;
            Z.avail_out = chunk;
            const int status = inflate(&Z, Z_NO_FLUSH);
            // The bytes written are how far avail_out shrank during this inflate call.
            produced += chunk - Z.avail_out;
            if (status == Z_STREAM_END)
                Ended = true;
            else if (status == Z_BUF_ERROR && Z.avail_in == 0)
                return DataEnded();
            else if (status != Z_OK)
                return false;
            else if (Z.avail_out != 0 && Z.avail_in == 0)
                return DataEnded(); // the data ran out
        }
        // A stream that ended before the strip's rows did.
        if (produced != RowBytes)
            Short = true;
        // Once the stream has ended, later calls inflate nothing and return false.
        return produced == RowBytes;
    }

private:
    z_stream Z {};
    int64_t RowBytes;
    bool Ready = false;
    bool Ended = false;
};

} // namespace

// Returns null for an unknown compression, for LZW without a decoder, or for LZW rows longer than
// INT_MAX, because the decode function takes the row length as an int.
std::unique_ptr<TRowSource> MakeRowSource(const TRowSourceSetup& setup, const uint8_t* data, int64_t size)
{
    switch (setup.Compression) {
    case CompNone: return std::make_unique<TRawSource>(data, size, setup.RowBytes);
    case CompPackBits: return std::make_unique<TPackBitsSource>(data, size, setup.RowBytes);
    case CompLzw:
        if (!setup.LzwDecoder || setup.RowBytes > INT_MAX)
            return nullptr;
        return std::make_unique<TLzwSource>(setup.LzwDecoder, data, size, setup.RowBytes);
    case CompHuffman:
    case CompT4:
    case CompT6: return std::make_unique<TFaxSource>(setup, data, size);
    case CompDeflate:
    case CompDeflateOld: return std::make_unique<TDeflateSource>(data, size, setup.RowBytes);
    default: return nullptr;
    }
}

// ---------------------------------------------------------------------------------------------
// Row conversion

namespace {

// A 5-bit value on the full 0..255 scale (31 gives 255).
uint8_t Widen5(uint32_t v)
{
    // Rounds to the nearest value: 16 gives (4080 + 15) / 31 = 132.
    return static_cast<uint8_t>((v * 255 + 15) / 31);
}

} // namespace

// Photometric values follow TIFF: 0 and 1 are grey, 2 RGB, 3 palette, 5 CMYK and 8 CIELab.
// Allowing a second sample for grey and palette leaves room for one extra alpha sample.
TRowKind ClassifyRows(uint32_t photometric, int samples, int bits)
{
    const bool byteSamples = bits == 8 || bits == 16;
    switch (photometric) {
    case 0:
    case 1:
        if (samples == 1 && bits == 1)
            return TRowKind::Bilevel;
        if ((samples == 1 || samples == 2) && ((bits >= 2 && bits <= 8) || bits == 16))
            return TRowKind::Gray;
        return TRowKind::Unsupported;
    case 2:
        if (samples == 1 && bits == 1)
            return TRowKind::Bilevel; // taken as black-is-zero
        // One 16-bit sample under RGB is read as packed 5-5-5 colour.
        if (samples == 1 && bits == 16)
            return TRowKind::Rgb555;
        return samples >= 3 && byteSamples ? TRowKind::Rgb : TRowKind::Unsupported;
    case 3: return (samples == 1 || samples == 2) && bits >= 1 && bits <= 8 ? TRowKind::Palette : TRowKind::Unsupported;
    case 5: return samples >= 4 && byteSamples ? TRowKind::Cmyk : TRowKind::Unsupported;
    case 8: return samples >= 3 && bits == 8 ? TRowKind::Lab : TRowKind::Unsupported;
    default: return TRowKind::Unsupported;
    }
}

void SwapSamples16(uint8_t* row, int64_t bytes)
{
    // Swaps each byte pair; an odd final byte is left as it is.
    for (int64_t i = 0; i + 1 < bytes; i += 2)
        std::swap(row[i], row[i + 1]);
}

// Each sample adds the sample stride positions before it, which is the same channel of the
// previous pixel; with stride 3, row[3] += row[0]. Sums wrap at 8 or 16 bits, and other depths are
// left unchanged.
void UndoHorizontalPredictor(uint8_t* row, int64_t samples, int stride, int bits)
{
    if (bits == 8) {
        for (int64_t i = stride; i < samples; ++i)
            row[i] = static_cast<uint8_t>(row[i] + row[i - stride]);
    } else if (bits == 16) {
        for (int64_t i = stride; i < samples; ++i)
            PutLe16(row + 2 * i, static_cast<uint32_t>(Le16(row + 2 * i) + Le16(row + 2 * (i - stride))));
    }
}

TRowConverter::TRowConverter(const TRowFormat& format, int width)
    : F(format)
    , Width(width)
    , RowBytes_((int64_t(width) * format.Bits * format.Samples + 7) / 8)
{
    if (F.Bits < 8 && F.Kind != TRowKind::Bilevel)
        Unpacked.resize(size_t(width) * size_t(F.Samples));
    if (F.Kind == TRowKind::Cmyk || F.Kind == TRowKind::Lab)
        Scratch.resize(size_t(width) * 4);
}

void TRowConverter::Convert(uint8_t* row, uint8_t* dest, uint8_t* alpha)
{
    const int s = F.Samples;
    const int64_t w = Width;
    // The swap must come first, because the predictor and all later 16-bit reads treat the row as
    // little-endian.
    if (F.Bits == 16 && F.BigEndian)
        SwapSamples16(row, RowBytes_);
    if (F.Predictor)
        UndoHorizontalPredictor(row, w * s, s, F.Bits);

    const uint8_t* src = row;
    int maxValue = 255;
    if (!Unpacked.empty()) {
        // One byte per sample, holding the sample's value.
        const int bits = F.Bits;
        const int64_t n = w * s;
        // Samples are packed most significant bit first. For 4 bits and i = 3, bit is 12, the
        // window is row[1] << 8 | row[2], and shifting by 8 and masking with 15 gives row[1]'s low
        // nibble. The second byte is read only while it lies inside the row.
        for (int64_t i = 0; i < n; ++i) {
            const int64_t bit = i * bits;
            const uint32_t window
                = (uint32_t(row[bit >> 3]) << 8) | ((bit >> 3) + 1 < RowBytes_ ? row[(bit >> 3) + 1] : 0);
            Unpacked[size_t(i)] = static_cast<uint8_t>((window >> (16 - bits - (bit & 7))) & ((1u << bits) - 1));
        }
        src = Unpacked.data();
        maxValue = (1 << bits) - 1;
    }
    // Sample c of pixel x scaled to 8 bits.
    auto sample8 = [&](int64_t x, int c) -> uint8_t {
        const int64_t i = x * s + c;
        if (F.Bits == 16)
            return src[2 * i + 1];
        if (maxValue != 255)
            return static_cast<uint8_t>((src[i] * 255 + maxValue / 2) / maxValue);
        return src[i];
    };

    switch (F.Kind) {
    case TRowKind::Bilevel: {
        // Bilevel output stays packed at one bit per pixel and is never unpacked, so this returns
        // before the alpha step.
        const int64_t n = (w + 7) / 8;
        if (F.InvertBilevel)
            for (int64_t i = 0; i < n; ++i)
                dest[i] = static_cast<uint8_t>(~src[i]);
        else
            std::memcpy(dest, src, size_t(n));
        return;
    }
    case TRowKind::Gray:
        for (int64_t x = 0; x < w; ++x) {
            uint8_t v = sample8(x, 0);
            if (F.WhiteIsZero)
                v = static_cast<uint8_t>(255 - v);
            dest[3 * x] = dest[3 * x + 1] = dest[3 * x + 2] = v;
        }
        break;
    case TRowKind::Rgb:
        // Output pixels are stored in B, G, R order.
        for (int64_t x = 0; x < w; ++x) {
            dest[3 * x] = sample8(x, 2);
            dest[3 * x + 1] = sample8(x, 1);
            dest[3 * x + 2] = sample8(x, 0);
        }
        break;
    // The early return means packed 5-5-5 rows never yield alpha.
    case TRowKind::Rgb555:
        for (int64_t x = 0; x < w; ++x) {
            const uint32_t v = Le16(src + 2 * x);
            dest[3 * x + 2] = Widen5((v >> 10) & 31);
            dest[3 * x + 1] = Widen5((v >> 5) & 31);
            dest[3 * x] = Widen5(v & 31);
        }
        return;
    case TRowKind::Palette:
        for (int64_t x = 0; x < w; ++x) {
            // For 8-bit indices this reads the raw byte; for narrower ones it reads the unpacked
            // value. An index past the table gives a zeroed colour.
            const int index = src[x * s];
            const TIERGB c = index < F.ColorTableSize ? F.ColorTable[index] : TIERGB {};
            dest[3 * x] = c.b;
            dest[3 * x + 1] = c.g;
            dest[3 * x + 2] = c.r;
        }
        break;
    case TRowKind::Cmyk:
        // Stored ink amounts are inverted into the form the shared conversion takes.
        for (int64_t x = 0; x < w; ++x)
            for (int c = 0; c < 4; ++c)
                Scratch[size_t(4 * x + c)] = static_cast<uint8_t>(255 - sample8(x, c));
        if (F.CmykManaged)
            F.CmykManaged->Convert(Scratch.data(), dest, w);
        else
            CmykToBgr(Scratch.data(), dest, w);
        break;
    case TRowKind::Lab:
        for (int64_t x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
                Scratch[size_t(3 * x + c)] = src[x * s + c];
        // Lab rows are 8-bit only, so the raw bytes are copied without scaling.
        LabToBgr(Scratch.data(), dest, w);
        break;
    // Unsupported rows leave dest untouched.
    case TRowKind::Unsupported: return;
    }
    if (F.Alpha && alpha) {
        // Alpha is taken as the first sample after the colour channels: 3 for RGB and Lab, 4 for
        // CMYK, and 1 for grey and palette. It is read only when the pixel actually has that
        // sample.
        const int c = F.Kind == TRowKind::Rgb || F.Kind == TRowKind::Lab ? 3 : F.Kind == TRowKind::Cmyk ? 4 : 1;
        if (c < s)
            for (int64_t x = 0; x < w; ++x)
                alpha[x] = sample8(x, c);
    }
}

} // namespace pixmill::tiff
