// Which kind of engine each DRM driver's engine names are, in the terms of
// the counter paths' "engtype_<type>" suffix ("3D", "Copy", "VideoDecode",
// "VideoEncode", "VideoProcessing", "VideoJpeg", "Compute", "Other").
//
// Only the render engines of the drivers in the table are "3D"; an engine
// or driver it does not know is "Other", never taken for a 3D engine.
//
// Thread-safety: a pure function over a constant table.
#ifndef IDLEWICK_HW_DRM_ENGINE_TYPES_H_
#define IDLEWICK_HW_DRM_ENGINE_TYPES_H_

#include <string_view>

namespace idlewick {

// The type of engine `engine` ("render", "rcs", "gfx"...) of `driver`
// ("i915", "xe", "amdgpu"). The view points at static storage.
std::string_view DrmEngineType(std::string_view driver, std::string_view engine);

}  // namespace idlewick

#endif  // IDLEWICK_HW_DRM_ENGINE_TYPES_H_
