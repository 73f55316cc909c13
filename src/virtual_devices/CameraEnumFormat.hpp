#pragma once

// The camera's one video format (CameraDeviceIdentifiers) as a PipeWire EnumFormat parameter, for the host's
// producer stream and the camera extension's nodes alike. Only code that links PipeWire includes this header:
// it needs PipeWire's headers on the include path.

#include <spa/param/param.h>
#include <spa/param/video/raw-utils.h>
#include <spa/pod/builder.h>

#include "virtual_devices/CameraDeviceIdentifiers.hpp"

namespace quillbridge {

// NV12 1920 x 1080 at 30/1, video range; nothing when the builder ran out of room.
inline const spa_pod* buildCameraEnumFormat(spa_pod_builder& builder) {
    namespace Ids = CameraDeviceIdentifiers;
    spa_video_info_raw info{};
    info.format = SPA_VIDEO_FORMAT_NV12;
    info.size = SPA_RECTANGLE(Ids::widthPixels, Ids::heightPixels);
    info.framerate = SPA_FRACTION(Ids::frameDurationDenominator, Ids::frameDurationNumerator);
    info.color_range = SPA_VIDEO_COLOR_RANGE_16_235;
    return spa_format_video_raw_build(&builder, SPA_PARAM_EnumFormat, &info);
}

}  // namespace quillbridge
