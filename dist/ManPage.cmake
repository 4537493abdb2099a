# Run at build time (cmake -P): writes manual page IN compressed to OUT, its header naming the
# project version, so that the page and the programs never disagree. Inputs: IN, OUT, VERSION.
file(READ "${IN}" page)
string(REGEX REPLACE "^(\\.TH [^\n]*)\"Pixmill Studio[^\"]*\"" "\\1\"Pixmill Studio ${VERSION}\"" page "${page}")
string(REGEX REPLACE "\\.gz$" "" plain "${OUT}")
file(WRITE "${plain}" "${page}")
execute_process(COMMAND gzip -9nf "${plain}" COMMAND_ERROR_IS_FATAL ANY)
