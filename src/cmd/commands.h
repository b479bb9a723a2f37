// The handlers of the runnable commands.
#pragma once

#include <string>
#include <vector>

#include "cmd/root.h"

namespace tarn::cmd {

// Backs up a Quillon configuration to the output setting.
void backupCmdJob(const Command& command, const std::vector<std::string>& args);
// Restores a Quillon configuration from the input setting.
void restoreCmdJob(const Command& command, const std::vector<std::string>& args);
// Compares a backup document with a Quillon service.
void diffCmdJob(const Command& command, const std::vector<std::string>& args);
// Checks a backup document without connecting to anything.
void validateCmdJob(const Command& command, const std::vector<std::string>& args);

}  // namespace tarn::cmd
