#pragma once
// A parsed metafile: its header fields and the list of its records, each already checked to lie
// inside the file. The parsers read headers only; the players (metafilewmf, metafileemf) decode each
// record's parameters when they play it.

#include "imaging/core/iestatus.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pixmill::metafile {

class TMetaPlayer;

struct TMetaRecord {
    uint32_t Type = 0; // WMF function number or EMF record type
    const uint8_t* Params = nullptr; // bytes after the record header
    size_t Size = 0; // bytes of Params
};

struct TWmfHeader {
    // From the placeable header (key 0x9AC6CDD7), when present.
    bool Placeable = false;
    int16_t Left = 0, Top = 0, Right = 0, Bottom = 0; // logical units
    uint16_t Inch = 0; // logical units per inch
    // From the standard header.
    uint16_t NumberOfObjects = 0;
};

struct TEmfHeader {
    int32_t Bounds[4] = {}; // reference-device pixels, inclusive
    int32_t Frame[4] = {}; // 0.01 mm, inclusive
    int32_t DeviceW = 0, DeviceH = 0; // reference device, pixels
    double MillimetresW = 0, MillimetresH = 0; // reference device, mm (from micrometres when given)
    uint32_t Handles = 0; // object table size, index 0 reserved
};

struct TMetaDoc {
    bool Enhanced = false;
    TWmfHeader Wmf;
    TEmfHeader Emf;
    std::vector<TMetaRecord> Records; // in file order, without the header and the end record
};

// True for bytes that begin with an EMF header record.
bool IsEnhancedMetafile(const uint8_t* data, size_t size);

// Parse the header and walk the records up to the end record. False, saying why in status, when
// the file is not a metafile of that kind, a record length runs past the end, or the end record is
// missing.
bool WmfParse(const uint8_t* data, size_t size, TMetaDoc& doc, TIEStatus& status);
bool EmfParse(const uint8_t* data, size_t size, TMetaDoc& doc, TIEStatus& status);

// Play every record into the player. False when a record's own counts or offsets do not fit in it
// (the file is corrupt: status says which record), or when the caller's abort flag was raised
// (status untouched).
bool WmfPlay(const TMetaDoc& doc, TMetaPlayer& player, const bool* abortFlag, TIEStatus& status);
bool EmfPlay(const TMetaDoc& doc, TMetaPlayer& player, const bool* abortFlag, TIEStatus& status);

// True when the drawing is all in EMF+ records (inside GDI comments) and the GDI records draw
// nothing: a placeholder that would play as an empty picture.
bool EmfDrawsOnlyInEmfPlus(const TMetaDoc& doc);

// "record 12 (type 0x0324)": how reasons name a record, counted from 1 after the header.
std::string RecordName(size_t index, uint32_t type);

// WMF files without the placeable header carry no size; the first window origin and extent
// records stand in for it. False when the file sets no window extent.
bool WmfWindowFromRecords(const TMetaDoc& doc, int& orgX, int& orgY, int& extX, int& extY);

} // namespace pixmill::metafile
