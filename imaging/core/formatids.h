#pragma once
// Format ids: what a parameter record's FileType holds. The table that maps them to codecs is the
// dispatcher's (imaging/io/formattable.h).

#include <cstdint>

namespace pixmill {

// Format ids; plain, so that they still convert to the int32_t that records and settings store.
enum TIEFormatId : int32_t {
    ioUnknown = 0,
    ioTIFF = 1,
    ioGIF = 2,
    ioJPEG = 3,
    ioPCX = 4,
    ioBMP = 5,
    ioICO = 6,
    ioCUR = 7,
    ioPNG = 8,
    ioWMF = 9,
    ioEMF = 10,
    ioTGA = 11,
    ioPXM = 12,
    ioJP2 = 13,
    ioJ2K = 14,
    ioAVI = 15,
    ioWBMP = 16,
    ioPS = 17,
    ioPDF = 18,
    ioWEBP = 19,
    ioAVIF = 20,
    ioJXL = 21,
    ioHEIF = 22
};

} // namespace pixmill
