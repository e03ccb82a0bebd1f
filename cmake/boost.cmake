# Boost.Beast and Boost.Asio are header-only. A cross compiler must see only
# the boost folder: the whole native include directory would shadow its own
# C library, so an include folder holding a link to boost is made for it.
set(REVAZOV_BOOST_ROOT "/usr/include" CACHE PATH "Folder that holds the boost headers")
if(NOT EXISTS "${REVAZOV_BOOST_ROOT}/boost/beast.hpp")
  message(FATAL_ERROR "Boost.Beast not found under ${REVAZOV_BOOST_ROOT} (install libboost1.81-dev)")
endif()
if(CMAKE_CROSSCOMPILING)
  set(_boost_inc "${CMAKE_BINARY_DIR}/boost-include")
  file(MAKE_DIRECTORY "${_boost_inc}")
  file(CREATE_LINK "${REVAZOV_BOOST_ROOT}/boost" "${_boost_inc}/boost" SYMBOLIC)
else()
  set(_boost_inc "${REVAZOV_BOOST_ROOT}")
endif()
add_library(revazov_boost INTERFACE)
add_library(revazov::boost ALIAS revazov_boost)
target_include_directories(revazov_boost SYSTEM INTERFACE "${_boost_inc}")
# A request passes through about eight nested coroutine frames; Asio keeps
# two freed frames per thread for reuse unless told more, and the others
# went back to malloc on every request.
target_compile_definitions(revazov_boost INTERFACE
  BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_BOOST_COROUTINE BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=8)
