# Compile flags every target of the project uses. Floating point is part of the
# contract: no contraction into fused multiply-adds, never fast-math.
add_library(fc_flags INTERFACE)
target_compile_features(fc_flags INTERFACE cxx_std_17)
target_compile_options(fc_flags INTERFACE
  -ffp-contract=off -fno-fast-math
  -Wall -Wextra)

option(FC_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(FC_SANITIZE)
  target_compile_options(fc_flags INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(fc_flags INTERFACE -fsanitize=address,undefined)
endif()
