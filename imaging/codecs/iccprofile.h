#pragma once
// ICC colour profiles carried from a source file to the new one: the checks that decide whether a
// profile may describe an output's pixels, and the JPEG way of storing one (APP2 "ICC_PROFILE"
// markers, a long profile split over several of them).

#include "imaging/core/iccfits.h"
#include "imaging/core/ioparams.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pixmill {

// The profile trimmed to the size its header declares; empty when the bytes are no ICC profile (too
// short, no "acsp" signature, a declared size past the data).
std::vector<uint8_t> IccProfileFrom(const uint8_t* data, size_t size);

// An APP2 marker that holds a piece of a profile.
bool IsJpegIccMarker(const TIEMarker& marker);
// The profile assembled from the APP2 pieces of a marker list, in their sequence order; empty when
// there are none or a piece is missing, doubled or out of range.
std::vector<uint8_t> IccProfileFromJpegMarkers(const TIEMarkerList& markers);
// The APP2 payloads that store a profile ("ICC_PROFILE", 0, sequence number, count, data).
std::vector<std::vector<uint8_t>> JpegIccPayloads(const std::vector<uint8_t>& profile);

} // namespace pixmill
