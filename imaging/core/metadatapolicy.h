#pragma once
// What a conversion keeps of a source's metadata (EXIF, XMP, IPTC).

#include <optional>
#include <string_view>

namespace pixmill {

enum class TMetadataPolicy {
    KeepAll,       // everything the target format can hold
    StripAll,      // no EXIF, XMP, IPTC or comments; the ICC profile stays, as it describes the pixels
    StripLocation, // all but GPS and the XMP/IPTC location fields
    KeepRights,    // only the copyright notice, the author and the capture time
};

// The names pixmill-batch and the recipes use: none, all, location, keep-rights.
std::string_view MetadataPolicyName(TMetadataPolicy policy);
std::optional<TMetadataPolicy> MetadataPolicyFromName(std::string_view name);

} // namespace pixmill
