# Writes OUT, a C++ source holding the default recipes as texts, from the .ini files in DIR, so that
# the program needs no data files to offer them. Run by CMake at configure time.
file(GLOB recipes "${DIR}/*.ini")
list(SORT recipes)
set(entries "")
foreach(path ${recipes})
  get_filename_component(name "${path}" NAME_WE)
  file(READ "${path}" text)
  string(APPEND entries "        { \"${name}\", R\"recipe(${text})recipe\" },\n")
endforeach()
file(WRITE "${OUT}.new" "// Made from engine/defaultrecipes/*.ini by Embed.cmake.\n#include \"engine/defaultrecipetexts.h\"\n\nnamespace pixmill {\n\nconst std::vector<std::pair<std::string, std::string>>& DefaultRecipeTexts()\n{\n    static const std::vector<std::pair<std::string, std::string>> texts = {\n${entries}    };\n    return texts;\n}\n\n} // namespace pixmill\n")
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")
