/*
 * Forwards the conversion run's metadata policy to the codecs' trimming routine.
 */
#include "keptmetadata.h"

#include "imaging/codecs/metadata.h"

namespace pixmill {

void ApplyMetadataPolicy(TIOParamsVals& params, TMetadataPolicy policy)
{
    TrimMetadata(params, policy);
}

} // namespace pixmill
