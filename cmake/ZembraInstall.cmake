# Installed layout: programs in bin/, the engine and the app library in a private library folder
# that the programs reach through an $ORIGIN-relative run path, so any prefix works.
include(GNUInstallDirs)
if(CMAKE_LIBRARY_ARCHITECTURE)
  # Debian's place for a package's private libraries, which ldconfig never looks at.
  set(ZEMBRA_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE}/zembra)
else()
  set(ZEMBRA_INSTALL_LIBDIR ${CMAKE_INSTALL_LIBDIR}/zembra)
endif()
file(RELATIVE_PATH ZEMBRA_BIN_TO_LIBDIR /${CMAKE_INSTALL_BINDIR} /${ZEMBRA_INSTALL_LIBDIR})

# zembra_install_private_libraries(COMPONENT component TARGETS target...)
# Each finds the others beside itself.
function(zembra_install_private_libraries)
  cmake_parse_arguments(L "" "COMPONENT" "TARGETS" ${ARGN})
  set_target_properties(${L_TARGETS} PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS ${L_TARGETS} LIBRARY DESTINATION ${ZEMBRA_INSTALL_LIBDIR} COMPONENT ${L_COMPONENT})
endfunction()

# zembra_install_program(target COMPONENT component [PRIVATE_LIBRARIES]
#                        [DESKTOP_ENTRY template] [ICON png])
# PRIVATE_LIBRARIES: the program links the engine (and so loads the app library) from the private
# folder. DESKTOP_ENTRY: a desktop entry template whose @ZEMBRA_EXEC@ becomes the installed
# program, installed as <target>.desktop. ICON: a square PNG installed as the <target> icon of
# the hicolor theme at its own size.
function(zembra_install_program target)
  cmake_parse_arguments(P "PRIVATE_LIBRARIES" "COMPONENT;DESKTOP_ENTRY;ICON" "" ${ARGN})
  if(P_PRIVATE_LIBRARIES)
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${ZEMBRA_BIN_TO_LIBDIR}")
  endif()
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${P_COMPONENT})
  if(P_ICON)
    # Width and height are the first two words of the IHDR chunk, right after the signature.
    file(READ ${P_ICON} _header OFFSET 16 LIMIT 8 HEX)
    string(SUBSTRING "${_header}" 0 8 _width)
    string(SUBSTRING "${_header}" 8 8 _height)
    math(EXPR _width "0x${_width}")
    math(EXPR _height "0x${_height}")
    if(NOT _width EQUAL _height)
      message(FATAL_ERROR "${P_ICON}: an application icon must be square (${_width}x${_height})")
    endif()
    install(FILES ${P_ICON} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${_width}x${_width}/apps
            RENAME ${target}.png COMPONENT ${P_COMPONENT})
  endif()
  if(P_DESKTOP_ENTRY)
    # The entry names the program where it is installed, which only the install step knows
    # (cmake --install --prefix, the package's prefix).
    install(CODE "
      set(ZEMBRA_ENTRY_TEMPLATE \"${P_DESKTOP_ENTRY}\")
      set(ZEMBRA_ENTRY_FILE \"${CMAKE_INSTALL_DATADIR}/applications/${target}.desktop\")
      set(ZEMBRA_ENTRY_PROGRAM \"${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:${target}>\")
      include(\"${PROJECT_SOURCE_DIR}/cmake/ZembraDesktopEntry.cmake\")
    " COMPONENT ${P_COMPONENT})
  endif()
endfunction()
