// The handlers of the runnable commands: each gives the run's exit code.
#pragma once

#include <string>
#include <vector>

#include "cmd/root.h"

namespace tarn::cmd {

// Backs up a Quillon configuration to the output setting.
int backupCmdJob(const Command& command, const Options& options, const std::vector<std::string>& args);
// Restores a Quillon configuration from the input setting.
int restoreCmdJob(const Command& command, const Options& options, const std::vector<std::string>& args);
// Compares a backup document with a Quillon service.
int diffCmdJob(const Command& command, const Options& options, const std::vector<std::string>& args);
// Checks a backup document without connecting to anything.
int validateCmdJob(const Command& command, const Options& options, const std::vector<std::string>& args);
// Lists the named backups of a location.
int backupsCmdJob(const Command& command, const Options& options, const std::vector<std::string>& args);

}  // namespace tarn::cmd
