# Warnings and sanitizers for the project's own targets only.
function(zelta_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow)
  # GCC 12's optimiser reports overlapping copies inside libstdc++'s own
  # std::string code (concatenating a literal and a string, assigning "."):
  # a known false positive of that release (GCC bug 105329), fixed in 13,
  # which only the Release build's inlining brings out.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
  if(ZELTA_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer
                                             -fno-sanitize-recover=undefined)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
endfunction()
