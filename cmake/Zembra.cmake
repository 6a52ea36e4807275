# Shared build helpers: ccache, one precompiled header per target, source discovery, tests.

find_program(ZEMBRA_CCACHE ccache)
if(ZEMBRA_CCACHE)
  # Precompiled headers only hit the cache with this sloppiness.
  set(CMAKE_CXX_COMPILER_LAUNCHER
      ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${ZEMBRA_CCACHE})
endif()

set(ZEMBRA_PCH_HEADERS
    <QtCore/QObject> <QtCore/QString> <QtCore/QByteArray> <QtCore/QTimer> <QtCore/QPointer>
    <nlohmann/json.hpp> <qcoro6/qcoro/qcorotask.h>
    <functional> <memory> <optional> <string> <vector> <chrono>)

function(zembra_pch target)
  target_precompile_headers(${target} PRIVATE ${ZEMBRA_PCH_HEADERS})
endfunction()

# Sources of a folder tree, picked up as files are added (no central list to edit).
function(zembra_glob_sources out)
  set(result)
  foreach(dir IN LISTS ARGN)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS
         ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.h
         ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.qrc)
    list(APPEND result ${found})
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# zembra_add_test(NAME SOURCES ... LIBS ... [LABELS ...] [NO_DISCOVERY])
# One GoogleTest executable; every case becomes its own ctest entry so ctest -j runs them in parallel.
function(zembra_add_test name)
  cmake_parse_arguments(T "NO_DISCOVERY" "TIMEOUT" "SOURCES;LIBS;LABELS;PROPERTIES" ${ARGN})
  add_executable(${name} ${T_SOURCES} ${PROJECT_SOURCE_DIR}/tests/test_main.cpp)
  target_link_libraries(${name} PRIVATE zembra_test_support ${T_LIBS})
  # Only tests of screens and the program get a widget application; the rest run on Qt GUI alone.
  if(T_LIBS MATCHES "^App$|;App;|^App;|;App$|zembra_runner|Widgets|zembra_platform_ui|zembra_webrtc_view")
    target_compile_definitions(${name} PRIVATE ZEMBRA_TEST_WIDGETS)
  endif()
  # One precompiled header for every test (each is ≈ 185 MB: one per test filled the disk).
  target_precompile_headers(${name} REUSE_FROM zembra_test_support)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # The discovered tests' properties are read in pairs: a second label would take the place of the
  # next property's name (and silently drop, say, a resource lock).
  list(LENGTH T_LABELS _label_count)
  if(_label_count GREATER 1)
    message(FATAL_ERROR "${name}: one label at most")
  endif()
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}" ${T_PROPERTIES})
endfunction()
