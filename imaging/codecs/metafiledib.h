#pragma once
// Bitmaps embedded in metafile records, decoded to top-down RGB32 images.

#include <QImage>
#include <cstddef>
#include <cstdint>

namespace pixmill::metafile {

class TMetaPlayer;

// A device-independent bitmap given as its info block (header, masks, colour table) and its pixel
// bits, decoded with the BMP reader. usage DIB_PAL_COLORS takes the colours from the player's
// selected palette. bottomUp tells whether the file rows run bottom to top (the source rectangles of
// the DIB records count from the bottom then). False for anything the reader refuses.
bool DecodeDib(const uint8_t* info, size_t infoSize, const uint8_t* bits, size_t bitsSize, uint32_t usage,
    const TMetaPlayer& player, QImage& out, bool& bottomUp);

// The same for a packed DIB: info block and bits in one run of bytes (WMF records).
bool DecodePackedDib(
    const uint8_t* dib, size_t size, uint32_t usage, const TMetaPlayer& player, QImage& out, bool& bottomUp);

// An old device-dependent bitmap (Bitmap16 of WMF). Only monochrome ones are device independent
// enough to draw; they come out black and white.
bool DecodeBitmap16(const uint8_t* data, size_t size, QImage& out);

// The source rectangle of a DIB record in top-left coordinates.
QRectF DibSourceRect(double x, double y, double w, double h, int imageHeight, bool bottomUp);

} // namespace pixmill::metafile
