# Builds the TLS case's clients in BINARY_DIR with as many jobs as the build around it was given
# (scripts/build's ZEMBRA_JOBS, else one per core).
if(DEFINED ENV{ZEMBRA_JOBS})
  set(jobs $ENV{ZEMBRA_JOBS})
else()
  cmake_host_system_information(RESULT jobs QUERY NUMBER_OF_LOGICAL_CORES)
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY_DIR} --parallel ${jobs} --target zembra zembra-operator-console
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the TLS case's clients did not build")
endif()
