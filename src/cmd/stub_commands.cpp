// Placeholders for the backup and restore handlers until their real
// implementations land: they set up like the real ones, then stop with an
// honest message instead of pretending to work.
#include "cmd/commands.h"
#include "cmd/settings.h"
#include "cmd/utils.h"

namespace tarn::cmd {

void backupCmdJob(const Command&, const std::vector<std::string>&) {
  Log.Child("command", "backup").Infof("Backing up Quillon configuration to %s", BackupOutput);
  Die(1, "backup is not implemented yet");
}

void restoreCmdJob(const Command&, const std::vector<std::string>&) {
  Log.Child("command", "restore").Infof("Restoring Quillon configuration from %s", RestoreInput);
  Die(1, "restore is not implemented yet");
}

}  // namespace tarn::cmd
