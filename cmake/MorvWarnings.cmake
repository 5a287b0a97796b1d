# Warnings for the project's own targets only.
function(morv_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()
