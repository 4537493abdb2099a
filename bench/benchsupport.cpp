/*
 * Fills Rgb24 bitmaps with synthetic benchmark pictures, allocating first and then writing three
 * bytes per pixel through each row pointer.
 */
#include "benchsupport.h"

namespace pixmill::bench {

void MakeGradient(TIEBitmap& img, int width, int height)
{
    img.Allocate(width, height, TIEPixelFormat::Rgb24);
    for (int y = 0; y < height; ++y) {
        uint8_t* row = img.RowPointer(y);
        for (int x = 0; x < width; ++x, row += 3)
            row[0] = uint8_t(x * 255 / width), row[1] = uint8_t(y * 255 / height), row[2] = uint8_t((x ^ y) & 255);
    }
}

void MakeFlatAreas(TIEBitmap& img, int width, int height)
{
    img.Allocate(width, height, TIEPixelFormat::Rgb24);
    for (int y = 0; y < height; ++y) {
        uint8_t* row = img.RowPointer(y);
        for (int x = 0; x < width; ++x, row += 3) {
            // The colour index steps every 48 columns and 32 rows, adds 5 where 7x+13y is a
            // multiple of 29, and wraps below 200; x=0, y=0 gives 5.
            const int i = ((x / 48) * 7 + (y / 32) * 3 + ((x * 7 + y * 13) % 29 == 0 ? 5 : 0)) % 200;
            row[0] = uint8_t(i), row[1] = uint8_t(255 - i), row[2] = uint8_t(i * 3);
        }
    }
}

}  // namespace pixmill::bench
