# Warnings for the project's own targets: on, and treated as errors.
function(zorvik_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow
                         -Wnon-virtual-dtor -Werror)
endfunction()
