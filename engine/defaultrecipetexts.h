#pragma once
// The recipes a first start offers, as the files engine/defaultrecipes/*.ini hold them: name and text.

#include <string>
#include <utility>
#include <vector>

namespace pixmill {

const std::vector<std::pair<std::string, std::string>>& DefaultRecipeTexts();

} // namespace pixmill
