# Install step: writes a desktop entry from ZEMBRA_ENTRY_TEMPLATE to ZEMBRA_ENTRY_FILE under the
# prefix, its Exec naming ZEMBRA_ENTRY_PROGRAM under the same prefix.
get_filename_component(_prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
set(_program "${_prefix}/${ZEMBRA_ENTRY_PROGRAM}")
# Exec quoting of the desktop entry format: the path in double quotes with its reserved characters
# escaped, then the value's own escaping of backslashes, and %% for a percent.
string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" _quoted "${_program}")
string(REPLACE "\\" "\\\\" _quoted "\"${_quoted}\"")
string(REPLACE "%" "%%" ZEMBRA_EXEC "${_quoted}")
set(_entry "$ENV{DESTDIR}${_prefix}/${ZEMBRA_ENTRY_FILE}")
message(STATUS "Installing: ${_entry}")
configure_file("${ZEMBRA_ENTRY_TEMPLATE}" "${_entry}" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${_entry}")
