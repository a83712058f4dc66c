# Warning and sanitizer flags shared by every target of the project.
add_library(orvik_warnings INTERFACE)
target_compile_options(orvik_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
  -Wcast-qual -Wformat=2 -Wimplicit-fallthrough
  $<$<BOOL:${ORVIK_WERROR}>:-Werror>)

if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # GCC 12 at -O3 reports -Wrestrict inside libstdc++ for `"text" + std::string`
  # (a false positive of its own, fixed in GCC 13); it would stop every Release
  # build with warnings as errors.
  target_compile_options(orvik_warnings INTERFACE -Wno-restrict)
endif()

if(ORVIK_SANITIZE)
  add_compile_options(-fsanitize=${ORVIK_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${ORVIK_SANITIZE})
  if(ORVIK_SANITIZE MATCHES "thread")
    # The queues' wake-up protocol uses seq_cst fences. TSan still executes
    # them but does not use them for its race analysis (data is handed over
    # through acquire/release on the ring cells, which it does see); GCC warns
    # about that, which is not a fault of the code.
    add_compile_options(-Wno-tsan)
  endif()
endif()
