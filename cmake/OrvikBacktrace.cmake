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
