/*
 * Maps a DRM driver name and one of its engine names to an engine type by a linear scan of a
 * constant table, answering "Other" for any pair the table lacks.
 */
#include "hw/drm_engine_types.h"

namespace idlewick {

std::string_view DrmEngineType(std::string_view driver, std::string_view engine) {
  struct Row {
    std::string_view driver, engine, type;
  };
  // Several engine names may share one type, as amdgpu's "enc" and "enc_1" both do.
  static constexpr Row kRows[] = {
      {"i915", "render", "3D"},
      {"i915", "copy", "Copy"},
      {"i915", "video", "VideoDecode"},
      {"i915", "video-enhance", "VideoProcessing"},
      {"i915", "compute", "Compute"},
      {"xe", "rcs", "3D"},
      {"xe", "bcs", "Copy"},
      {"xe", "vcs", "VideoDecode"},
      {"xe", "vecs", "VideoProcessing"},
      {"xe", "ccs", "Compute"},
      {"amdgpu", "gfx", "3D"},
      {"amdgpu", "compute", "Compute"},
      {"amdgpu", "dma", "Copy"},
      {"amdgpu", "dec", "VideoDecode"},
      {"amdgpu", "enc", "VideoEncode"},
      {"amdgpu", "enc_1", "VideoEncode"},
      {"amdgpu", "jpeg", "VideoJpeg"},
      {"amdgpu", "vpe", "VideoProcessing"},
  };
  for (const Row& row : kRows) {
    // Both names must match exactly and case-sensitively, so "Render" under "i915" falls through
    // to "Other".
    if (row.driver == driver && row.engine == engine) return row.type;
  }
  // Every returned view, this one included, refers to a string literal.
  return "Other";
}

}  // namespace idlewick
