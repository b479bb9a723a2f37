// tarn-cli: backs up and restores the configuration of a Quillon service.
#include <malloc.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <new>

#include "cmd/document_io.h"
#include "cmd/root.h"
#include "notifier/emitter.h"
#include "storage/cache.h"

namespace {

// An allocation that cannot be served ends the run with a message and code
// 1, wherever it happens, instead of an exception that aborts the process.
void outOfMemory() {
  static const char message[] = "Error: out of memory\n";
  (void)!::write(STDERR_FILENO, message, sizeof message - 1);
  ::_exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  std::set_new_handler(outOfMemory);
  // The run holds passwords, keys and the whole configuration in memory:
  // no core file, and no other process of the user may read its memory.
  const struct rlimit noCore {};
  ::setrlimit(RLIMIT_CORE, &noCore);
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  tarn::cmd::TakePassphraseFromEnvironment();
  // A fixed threshold: buffers of a megabyte and more (answer bodies, the
  // backup document) are mapped on their own and go back to the system when
  // freed. glibc's default raises the threshold after each such free, so
  // later large buffers stay in the heap and peak memory grows well beyond
  // what is live at any time.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // The destination registry and the Skyloom layout are ready before the
  // command line is looked at; a layout that does not parse stops here.
  if (tarn::Err err = tarn::notifier::Init()) {
    std::fprintf(stderr, "Error: %s\n", err->Text().c_str());
    return 1;
  }
  tarn::storage::InitCache();
  return tarn::cmd::Execute(argc, argv);
}
