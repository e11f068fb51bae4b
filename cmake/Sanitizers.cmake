# SANITIZE selects the sanitizer runtime for the whole build:
#   address,undefined  AddressSanitizer and UndefinedBehaviorSanitizer (the test build)
#   thread             ThreadSanitizer
if(SANITIZE)
  if(SANITIZE MATCHES "thread" AND SANITIZE MATCHES "address")
    message(FATAL_ERROR "ThreadSanitizer cannot be combined with AddressSanitizer")
  endif()
  set(_san_flags -fsanitize=${SANITIZE} -fno-omit-frame-pointer -g)
  if(SANITIZE MATCHES "undefined")
    list(APPEND _san_flags -fno-sanitize-recover=undefined)
  endif()
  add_compile_options(${_san_flags})
  add_link_options(-fsanitize=${SANITIZE})
  message(STATUS "Sanitizers: ${SANITIZE}")
endif()

# A fuzz build instruments all code for coverage, so that the fuzzers are
# guided through the libraries they drive, not only through their own file.
if(BUILD_FUZZERS)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
