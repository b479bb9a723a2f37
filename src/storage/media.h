// Media helpers: thumbnails and play times of content (Storage::GetThumbnail,
// GetThumbnailURL, GetDuration; thumbnail.cpp, play_time.cpp).
//
// Thread-safety: reads the environment at each call.
#pragma once

#include "core/types/url.h"

namespace tarn::storage {

// The default thumbnail URL: DEFAULT_THUMBNAIL_URL from the environment when
// set to an absolute http(s) URL, else a built-in HTTPS video-icon image.
Url DefaultThumbnailURL();

}  // namespace tarn::storage
