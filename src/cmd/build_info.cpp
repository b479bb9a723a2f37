// Build-time values of the version text, set through the CMake cache
// variables TARN_BRANCH, TARN_STAMP and TARN_COMMIT. Kept alone in this file
// so that a test program can link its own copy with other values.
#include "cmd/build_info.h"

#ifndef TARN_BRANCH
#define TARN_BRANCH ""
#endif
#ifndef TARN_STAMP
#define TARN_STAMP ""
#endif
#ifndef TARN_COMMIT
#define TARN_COMMIT ""
#endif

namespace tarn::cmd {

const char* const branch = TARN_BRANCH;
const char* const stamp = TARN_STAMP;
const char* const commit = TARN_COMMIT;

}  // namespace tarn::cmd
