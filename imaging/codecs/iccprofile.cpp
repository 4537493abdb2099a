/*
 * Recognises an ICC profile by its header and trims it to its declared length, and carries
 * profiles in and out of JPEG APP2 markers. Reading collects the marker pieces by their sequence
 * byte and rejects any inconsistency. It then joins the pieces and passes the result through the
 * same header check. Writing splits a profile into numbered chunks that fit one marker each.
 */
#include "iccprofile.h"

#include "imaging/core/bytes.h"

#include <algorithm>
#include <cstring>

namespace pixmill {
namespace {

constexpr size_t HeaderSize = 128;
constexpr uint8_t App2 = 0xE2;
const char JpegIccTag[12] = { 'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0 };
// 14 bytes, which leaves 65519 bytes of profile per marker.
constexpr size_t JpegIccHead = sizeof JpegIccTag + 2; // tag, sequence number, count
// A marker holds 65533 bytes of payload.
constexpr size_t JpegIccChunk = 65533 - JpegIccHead;

} // namespace

std::vector<uint8_t> IccProfileFrom(const uint8_t* data, size_t size)
{
    if (!data || size < HeaderSize + 4 || std::memcmp(data + 36, "acsp", 4) != 0)
        return {};
    // The first four header bytes hold the profile's size, big-endian; any bytes past it are
    // dropped.
    const uint32_t declared = Be32(data);
    if (declared < HeaderSize + 4 || declared > size)
        return {};
    return std::vector<uint8_t>(data, data + declared);
}

bool IsJpegIccMarker(const TIEMarker& marker)
{
    return marker.Code == App2 && marker.Data.size() >= JpegIccHead
        && std::memcmp(marker.Data.data(), JpegIccTag, sizeof JpegIccTag) == 0;
}

std::vector<uint8_t> IccProfileFromJpegMarkers(const TIEMarkerList& markers)
{
    // Indexed by sequence number 1..255; slot 0 stays unused.
    const TIEMarker* pieces[256] = {};
    int count = 0;
    for (const TIEMarker& m : markers) {
        if (!IsJpegIccMarker(m))
            continue;
        const int seq = m.Data[12], total = m.Data[13];
        // The first piece sets the count that every later one must repeat; a second piece with the
        // same number rejects the whole profile.
        if (total == 0 || seq == 0 || seq > total || (count != 0 && total != count) || pieces[seq])
            return {};
        count = total;
        pieces[seq] = &m;
    }
    if (count == 0)
        return {};
    std::vector<uint8_t> bytes;
    for (int i = 1; i <= count; ++i) {
        if (!pieces[i])
            return {};
        bytes.insert(bytes.end(), pieces[i]->Data.begin() + JpegIccHead, pieces[i]->Data.end());
    }
    return IccProfileFrom(bytes.data(), bytes.size());
}

std::vector<std::vector<uint8_t>> JpegIccPayloads(const std::vector<uint8_t>& profile)
{
    std::vector<std::vector<uint8_t>> out;
    // Rounds up: a 140000-byte profile gives 3 markers, the last holding 8962 bytes; an empty
    // profile gives none.
    const size_t count = (profile.size() + JpegIccChunk - 1) / JpegIccChunk;
    if (count == 0 || count > 255) // the sequence numbers are single bytes
        return out;
    for (size_t i = 0; i < count; ++i) {
        const size_t at = i * JpegIccChunk;
        const size_t n = std::min(JpegIccChunk, profile.size() - at);
        std::vector<uint8_t> p(JpegIccTag, JpegIccTag + sizeof JpegIccTag);
        p.push_back(static_cast<uint8_t>(i + 1));
        p.push_back(static_cast<uint8_t>(count));
        p.insert(p.end(), profile.begin() + static_cast<std::ptrdiff_t>(at),
            profile.begin() + static_cast<std::ptrdiff_t>(at + n));
        out.push_back(std::move(p));
    }
    return out;
}

} // namespace pixmill
