# Applies ZORVIK_SANITIZER to everything built below the top directory.
if(ZORVIK_SANITIZER STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(ZORVIK_SANITIZER STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(ZORVIK_SANITIZER STREQUAL "fuzz")
  # Everything instrumented for coverage; the fuzz targets link libFuzzer.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined
                      -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(NOT ZORVIK_SANITIZER STREQUAL "")
  message(FATAL_ERROR "ZORVIK_SANITIZER must be empty, 'address', 'thread' or 'fuzz'")
endif()
