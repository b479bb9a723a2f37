// Where a stream of bytes goes, piece by piece: a file, a socket, the next
// stage of an encoding. A failure ends the stream; the writer passes it on.
#pragma once

#include <functional>
#include <string_view>

#include "core/errors/result.h"

namespace tarn {

using ByteSink = std::function<Err(std::string_view)>;

}  // namespace tarn
