// tarn-cli: backs up and restores the configuration of a Quillon service.
#include "cmd/root.h"

int main(int argc, char** argv) {
  tarn::cmd::Execute(argc, argv);
  return 0;
}
