#pragma once
// The commands behind runCliCommand; each returns the exit code.

#include "utils/CliArgs.h"

#include <exception>
#include <string>

namespace qs::cli {

int ls(CliArgs& args);
int stat(CliArgs& args);
int du(CliArgs& args);
int df();
int mkdir(CliArgs& args);
int ren(CliArgs& args);
int rm(CliArgs& args);
int hash(const CliArgs& args);
int encpwd(const CliArgs& args);
int getdeviceinfo();

// A failed cloud command: its text on standard output, exit code 1.
int reportFailure(const std::exception& error);
// The same, logged at level ERROR first under the command's name.
int reportLoggedFailure(const char* command, const std::exception& error);

} // namespace qs::cli
