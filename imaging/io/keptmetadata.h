#pragma once
// The metadata policy as the conversion run applies it, between preparing the pixels and writing.

#include "imaging/core/ioparams.h"
#include "imaging/core/metadatapolicy.h"

namespace pixmill {

// Trims params' EXIF, XMP, IPTC and comments to what the policy keeps; the writers then put what is
// left into every format that can hold it.
void ApplyMetadataPolicy(TIOParamsVals& params, TMetadataPolicy policy);

} // namespace pixmill
