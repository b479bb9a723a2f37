// Build-time values of the version text; empty in an ordinary build.
#pragma once

namespace tarn::cmd {

extern const char* const branch;
extern const char* const stamp;
extern const char* const commit;

}  // namespace tarn::cmd
