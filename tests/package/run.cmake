# What another project sees of an installed orvex. STEP is one of:
#   install      install the build into a fresh prefix under WORK
#   find_package configure, build and run a tiny project that uses
#                find_package(orvex CONFIG) against that prefix
#   pkg_config   compile and run the same program with
#                c++ $(pkg-config --cflags --libs orvex)
set(prefix ${WORK}/prefix)

function(step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE failed)
  if(failed)
    string(REPLACE ";" " " shown "${ARGN}")
    message(FATAL_ERROR "failed (${failed}): ${shown}")
  endif()
endfunction()

if(STEP STREQUAL "install")
  file(REMOVE_RECURSE ${WORK})
  step(${CMAKE_COMMAND} --install ${ORVEX_BUILD} --prefix ${prefix})
  foreach(installed bin/orvex-fetch include/orvex/curl.hpp)
    if(NOT EXISTS ${prefix}/${installed})
      message(FATAL_ERROR "not installed: ${installed}")
    endif()
  endforeach()
elseif(STEP STREQUAL "find_package")
  file(REMOVE_RECURSE ${WORK}/cmake-build)
  step(${CMAKE_COMMAND} -S ${CONSUMER_SOURCE} -B ${WORK}/cmake-build -G ${GENERATOR}
       -DCMAKE_PREFIX_PATH=${prefix} -DEXPECTED_VERSION=${VERSION}
       "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${LD_FLAGS}")
  step(${CMAKE_COMMAND} --build ${WORK}/cmake-build)
  step(${WORK}/cmake-build/consumer)
elseif(STEP STREQUAL "pkg_config")
  file(GLOB pc_dirs ${prefix}/lib*/pkgconfig ${prefix}/lib/*/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "${pc_dirs}")
  step(sh -c "c++ ${CXX_FLAGS} ${LD_FLAGS} -std=c++17 -DEXPECTED_VERSION='\"${VERSION}\"' ${CONSUMER_SOURCE}/main.cpp \
$(pkg-config --cflags --libs orvex) -o ${WORK}/pc-consumer")
  step(${WORK}/pc-consumer)
else()
  message(FATAL_ERROR "unknown STEP '${STEP}'")
endif()
