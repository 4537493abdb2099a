/*
 * Translates between metadata policies and the names used by batch runs and recipes, through one
 * shared table so that both directions agree. An unknown policy is named "none"; an unknown name
 * yields no value.
 */
#include "metadatapolicy.h"

namespace pixmill {

namespace {
struct TPolicyName {
    TMetadataPolicy Policy;
    std::string_view Name;
};
// Each policy and each name appears once, so the first match found is the only one.
constexpr TPolicyName Names[] = {
    { TMetadataPolicy::KeepAll, "none" },
    { TMetadataPolicy::StripAll, "all" },
    { TMetadataPolicy::StripLocation, "location" },
    { TMetadataPolicy::KeepRights, "keep-rights" },
};
} // namespace

std::string_view MetadataPolicyName(TMetadataPolicy policy)
{
    for (const TPolicyName& n : Names)
        if (n.Policy == policy)
            return n.Name;
    return "none";
}

std::optional<TMetadataPolicy> MetadataPolicyFromName(std::string_view name)
{
    for (const TPolicyName& n : Names)
        if (n.Name == name)
            return n.Policy;
    return std::nullopt;
}

} // namespace pixmill
