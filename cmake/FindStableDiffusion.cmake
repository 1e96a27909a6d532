# Finds stable-diffusion.cpp built as one shared library with its own ggml
# inside (scripts/setup-real.sh builds one into its cache folder; point
# StableDiffusion_ROOT at that folder). stable-diffusion.cpp installs no
# CMake package of its own.
#
# Defines StableDiffusion_FOUND and the imported target, visible everywhere,
# StableDiffusion::stable-diffusion (its header is stable-diffusion.h).
find_path(StableDiffusion_INCLUDE_DIR stable-diffusion.h)
find_library(StableDiffusion_LIBRARY stable-diffusion)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(StableDiffusion
  REQUIRED_VARS StableDiffusion_LIBRARY StableDiffusion_INCLUDE_DIR)

if(StableDiffusion_FOUND AND NOT TARGET StableDiffusion::stable-diffusion)
  add_library(StableDiffusion::stable-diffusion SHARED IMPORTED GLOBAL)
  set_target_properties(StableDiffusion::stable-diffusion PROPERTIES
    IMPORTED_LOCATION "${StableDiffusion_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${StableDiffusion_INCLUDE_DIR}")
endif()
mark_as_advanced(StableDiffusion_INCLUDE_DIR StableDiffusion_LIBRARY)
