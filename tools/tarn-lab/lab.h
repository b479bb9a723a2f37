// tarn-lab: a companion program that drives the service's libraries from the
// command line (Redis records and values, events, alert delivery, storages,
// uploads and media helpers). Each sub-command parses its arguments, calls
// one library operation and prints the outcome as JSON on standard output;
// a failure prints the error's text on standard error and exits with 1.
//
// The commands live in three groups (redis_commands.cpp,
// destination_commands.cpp, storage_commands.cpp); this header is what they
// share.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/result.h"
#include "core/log/logger.h"
#include "db/connection.h"

namespace tarn::lab {

// The options every command sees and the command chosen on the line.
struct Lab {
  std::string redis = "127.0.0.1:6379";
  // Sentinels (HOST:PORT,...) asked for the master `master`, instead of
  // --redis.
  std::string sentinel;
  std::string master;
  // Cluster nodes (HOST:PORT,...), instead of --redis.
  std::string cluster;
  // Redis ACL user; the password comes from TARN_LAB_REDIS_PASSWORD only,
  // so that it never shows on a command line.
  std::string user;
  std::string password;
  int db = 0;
  // Further connect attempts when the server cannot be reached.
  int retries = 0;
  // Log destination ("stderr", a file name, ...); none writes no log.
  std::string log;

  // Set by the chosen sub-command's callback, run once parsing succeeded.
  std::function<int()> run;

  // The logger of the --log option (an empty one writes nothing).
  log::Logger Logger() const;
  // Opens the Redis connection of --redis (or --sentinel and --master, or
  // --cluster), --user and --db.
  Result<db::Connection> Connect() const;
  // Runs `body` with an open connection and closes it after; a failed open
  // fails the command (exit code 1).
  int WithConnection(const std::function<int(db::Connection&)>& body) const;
};

// Prints `err`'s text on standard error; gives the exit code 1.
int Fail(const Err& err);
// Prints a message (already formatted) on standard error; gives 1.
int FailText(std::string_view message);
// Writes one JSON document and a line feed on standard output, flushed.
void PrintJSON(const std::string& json);

// The whole content of a file, or of standard input for "-".
Result<std::string> ReadInput(const std::string& path);
// Splits "KEY=VALUE" items into a map (a later key replaces an earlier);
// an item without "=" fails with "error.argument.invalid" (what `what`).
Result<std::map<std::string, std::string>> ParsePairs(const std::vector<std::string>& items, std::string_view what);

// Registers the command groups on `app`.
void AddRedisCommands(CLI::App& app, Lab& lab);
void AddDestinationCommands(CLI::App& app, Lab& lab);
void AddStorageCommands(CLI::App& app, Lab& lab);

}  // namespace tarn::lab
