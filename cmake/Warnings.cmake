# Warning flags applied to every target of this repository.
add_compile_options(-Wall -Wextra)
if(WARNINGS_AS_ERRORS)
  add_compile_options(-Werror)
endif()

# GCC 12 reports -Wrestrict inside libstdc++'s std::string operator+ when it
# is inlined at -O2 (a known false positive of that release); our own code
# never calls memcpy on overlapping buffers directly.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-restrict>)
endif()
