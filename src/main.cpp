// tarn-cli: backs up and restores the configuration of a Quillon service.
#include <cstdio>

#include "cmd/root.h"
#include "notifier/emitter.h"
#include "storage/cache.h"

int main(int argc, char** argv) {
  // The destination registry and the Skyloom layout are ready before the
  // command line is looked at; a layout that does not parse stops here.
  if (tarn::Err err = tarn::notifier::Init()) {
    std::fprintf(stderr, "Error: %s\n", err->Text().c_str());
    return 1;
  }
  tarn::storage::InitCache();
  tarn::cmd::Execute(argc, argv);
  return 0;
}
