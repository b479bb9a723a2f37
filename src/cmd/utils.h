// The front end's log and its message operations.
//
//   Verbose("Reading %s", path);              // log at INFO; echoed with --verbose
//   Error("Failed to ..., error: %s", err);   // log at ERROR; always printed
//   return Fail(1, "Failed to ..., error: %s", err);  // log at FATAL, print, give the exit code
//
// The record's "msg" is exactly the text printed on standard error; when the
// last argument of Error or Fail is an error, the record carries it under
// "err" too.
//
// Like the log, how messages reach the terminal (--verbose, --quiet) is set
// once by a call, ConfigureMessages(), before a command runs.
#pragma once

#include <span>

#include "cmd/exit_code.h"
#include "core/log/logger.h"
#include "core/text/format.h"

namespace tarn::cmd {

// The process-wide logger; empty (writes nothing) until initConfig().
extern log::Logger Log;

// Whether a file setting means the standard stream whose name is `word`
// ("stdin", "stdout"): empty, "-", or the word in any letter case.
bool NamesStandardStream(std::string_view setting, std::string_view word);

// How messages and the progress line reach the operator.
struct MessageSettings {
  bool verbose = false;  // --verbose: Verbose() messages are printed too
  bool quiet = false;    // --quiet: no progress line
};
void ConfigureMessages(MessageSettings settings);
const MessageSettings& Messages();

void verboseV(const log::Format& format, std::span<const text::Arg> args);
void errorV(const log::Format& format, std::span<const text::Arg> args);
void noticeV(const log::Format& format, std::span<const text::Arg> args);
void fatalV(const log::Format& format, std::span<const text::Arg> args);

// Calls one of the above with the arguments as a list.
template <typename... A>
void sendMessage(void (*send)(const log::Format&, std::span<const text::Arg>), const log::Format& format,
                 const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    send(format, {});
  } else {
    const text::Arg list[] = {text::Arg(args)...};
    send(format, std::span<const text::Arg>(list, sizeof...(A)));
  }
}

// Logs at INFO; prints the text on standard error when --verbose is given.
template <typename... A>
void Verbose(log::Format format, const A&... args) {
  sendMessage(verboseV, format, args...);
}

// Logs at ERROR and prints the text on standard error.
template <typename... A>
void Error(log::Format format, const A&... args) {
  sendMessage(errorV, format, args...);
}

// Logs at INFO and prints the text on standard error (what the operator
// must see whether or not --verbose is given: a snapshot's path, a summary).
template <typename... A>
void Notice(log::Format format, const A&... args) {
  sendMessage(noticeV, format, args...);
}

// Logs at FATAL and prints the text on standard error, for a failure that
// still has a last line to print before the run ends.
template <typename... A>
void Fatal(log::Format format, const A&... args) {
  sendMessage(fatalV, format, args...);
}

// Logs at FATAL, prints the text on standard error and gives `code` as the
// run's exit code: `return Fail(1, "...", err);`.
template <typename... A>
ExitCode Fail(int code, log::Format format, const A&... args) {
  Fatal(format, args...);
  return {code};
}

}  // namespace tarn::cmd
