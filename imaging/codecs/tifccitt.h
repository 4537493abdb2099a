#pragma once
// Bilevel fax coding for TIFF: Modified Huffman run lengths (compression 2), ITU-T T.4 one- and
// two-dimensional (compression 3) and T.6 (compression 4). Rows are packed one bit per pixel, most
// significant bit first; code bits go out most significant bit first (FillOrder 1).

#include <cstdint>
#include <vector>

namespace pixmill {

enum class TCcittScheme : uint8_t {
    ModifiedHuffman, // each row coded alone and padded to a byte
    T4OneD, // EOL before every row, rows follow each other bit by bit
    T4TwoD, // EOL and a tag bit before every row; the first row of a strip 1D, the others 2D
    T6 // 2D against the previous row, the first against an all-white row; EOFB at the end
};

// Codes the rows of one strip. Rows hold 1 = black (the TIFF writer inverts Bw1 rows first).
class TCcittEncoder {
public:
    TCcittEncoder(TCcittScheme scheme, int width);

    // Codes one row of Width pixels and appends every complete byte to out; a partial byte stays
    // pending (Modified Huffman pads each row instead).
    void EncodeRow(const uint8_t* row, std::vector<uint8_t>& out);
    // Ends the strip: appends the scheme's trailer and the pending bits padded with zeros. The
    // encoder then starts a new strip.
    void Finish(std::vector<uint8_t>& out);

private:
    void PutBits(uint32_t code, int length);
    void PutRun(int run, int color);
    void PutRow1D(const uint8_t* row);
    void PutRow2D(const uint8_t* row);
    void FlushBytes(std::vector<uint8_t>& out);
    void PadToByte();

    TCcittScheme Scheme;
    int Width;
    uint64_t Acc = 0; // pending bits at the low end
    int AccBits = 0;
    std::vector<uint8_t>* Out = nullptr; // where the current call spills complete bytes
    std::vector<int> RefChanges; // where the previous row of the strip changes colour
    bool HasReference = false;
};

// Decodes the rows of one strip. Decoded rows hold 1 = white (the Bw1 convention). The decoders never
// fail: bad codes are skipped, and a row cut short keeps the rest in the current colour (or white when
// the data ended).
class TCcittDecoder {
public:
    // data must stay valid while the decoder lives; fillOrder 2 means the least significant bit of
    // each byte comes first.
    TCcittDecoder(const uint8_t* data, int64_t size, int width, int fillOrder);

    // Each call fills (width + 7) / 8 bytes of out.
    void DecodeHuffmanRow(uint8_t* out); // Modified Huffman: the next row starts at the next byte
    void DecodeRow1D(uint8_t* out); // T.4 one-dimensional
    // T.4 two-dimensional (an EOL with tag bit 1 switches a row to 1D) or, with t6, T.6. Zero bits
    // before an EOL are always taken as fill, so the T4Options fill-bits flag needs no argument.
    void DecodeRow2D(uint8_t* out, bool t6);

    int64_t BitPosition() const { return Pos; }
    // No coded bit left: further rows are missing from the strip.
    bool Exhausted() const { return Pos >= TotalBits; }

private:
    uint32_t Peek32() const;
    int ReadRun(int color);
    void Decode1DFrom(int x, int color);
    int Uncompressed(int x, int& color);
    void Paint(int from, int to, int color);
    void Mark(int x);
    void SetColor(int x, int color);
    void Emit(uint8_t* out);

    const uint8_t* Data;
    int64_t Size;
    int64_t TotalBits;
    int64_t Pos = 0;
    int Width;
    std::vector<uint8_t> Reversed; // the strip with each byte's bits reversed (fill order 2)
    std::vector<uint8_t> Cur; // the row being decoded, 1 = black
    // Where the row being decoded changes colour, as coded: a run of length zero is two changes at
    // one place. Other encoders code such runs and libtiff counts them when it finds b1 and b2.
    std::vector<int> Changes;
    std::vector<int> RefChanges; // Changes of the previous row; none at the strip start
};

// Reverses the bit order of every byte (FillOrder 2 data into the usual order), in place.
void ReverseBitOrder(uint8_t* data, int64_t size);

} // namespace pixmill
