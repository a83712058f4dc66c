# GCC ships libbacktrace (backtrace.h and a static libbacktrace.a) in its own
# library folder; wrap it as an imported target.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libbacktrace.a
                OUTPUT_VARIABLE ORVIK_LIBBACKTRACE OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
                OUTPUT_VARIABLE ORVIK_GCC_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT EXISTS "${ORVIK_LIBBACKTRACE}" OR NOT EXISTS "${ORVIK_GCC_INCLUDE}/backtrace.h")
  message(FATAL_ERROR "libbacktrace not found (install libgcc-12-dev)")
endif()
set(ORVIK_BACKTRACE_INCLUDE "${ORVIK_GCC_INCLUDE}")

# A static liborvik carries libbacktrace's objects itself: its package then
# names no path of the compiler that built it, and survives a compiler update.
# (A shared liborvik links the archive in, its symbols hidden.)
set(ORVIK_BACKTRACE_OBJECT_DIR ${PROJECT_BINARY_DIR}/libbacktrace-objects)
file(REMOVE_RECURSE ${ORVIK_BACKTRACE_OBJECT_DIR})
file(MAKE_DIRECTORY ${ORVIK_BACKTRACE_OBJECT_DIR})
execute_process(COMMAND ${CMAKE_AR} x ${ORVIK_LIBBACKTRACE}
                WORKING_DIRECTORY ${ORVIK_BACKTRACE_OBJECT_DIR} RESULT_VARIABLE _orvik_ar)
file(GLOB ORVIK_BACKTRACE_OBJECTS ${ORVIK_BACKTRACE_OBJECT_DIR}/*.o)
if(NOT _orvik_ar EQUAL 0 OR NOT ORVIK_BACKTRACE_OBJECTS)
  message(FATAL_ERROR "cannot unpack ${ORVIK_LIBBACKTRACE}")
endif()
