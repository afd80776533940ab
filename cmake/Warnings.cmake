# Warnings on for our own code only; third-party headers come in as SYSTEM includes.
add_library(vesperon_warnings INTERFACE)
target_compile_options(vesperon_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor -Wcast-align -Wunused -Woverloaded-virtual
  -Wimplicit-fallthrough -Wno-missing-field-initializers)
