// The front end's process-wide log and its three message operations.
//
//   Verbose("Reading %s", path);        // log at INFO; echoed with --verbose
//   Error("Failed to ..., error: %s", err);  // log at ERROR; always printed
//   Die(1, "Failed to ..., error: %s", err); // log at FATAL, print, exit
//
// The record's "msg" is exactly the text printed on standard error; when the
// last argument of Error or Die is an error, the record carries it under
// "err" too.
#pragma once

#include <span>

#include "core/log/logger.h"
#include "core/text/format.h"

namespace tarn::cmd {

// The process-wide logger; empty (writes nothing) until initConfig().
extern log::Logger Log;

void verboseV(const log::Format& format, std::span<const text::Arg> args);
void errorV(const log::Format& format, std::span<const text::Arg> args);
void noticeV(const log::Format& format, std::span<const text::Arg> args);
void fatalV(const log::Format& format, std::span<const text::Arg> args);
[[noreturn]] void dieV(int code, const log::Format& format, std::span<const text::Arg> args);

// Logs at INFO; prints the text on standard error when --verbose is given.
template <typename... A>
void Verbose(log::Format format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    verboseV(format, {});
  } else {
    const text::Arg list[] = {text::Arg(args)...};
    verboseV(format, list);
  }
}

// Logs at ERROR and prints the text on standard error.
template <typename... A>
void Error(log::Format format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    errorV(format, {});
  } else {
    const text::Arg list[] = {text::Arg(args)...};
    errorV(format, list);
  }
}

// Logs at INFO and prints the text on standard error (what the operator
// must see whether or not --verbose is given: a snapshot's path, a summary).
template <typename... A>
void Notice(log::Format format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    noticeV(format, {});
  } else {
    const text::Arg list[] = {text::Arg(args)...};
    noticeV(format, list);
  }
}

// Logs at FATAL and prints the text on standard error, for a failure that
// still has a last line to print before the process ends.
template <typename... A>
void Fatal(log::Format format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    fatalV(format, {});
  } else {
    const text::Arg list[] = {text::Arg(args)...};
    fatalV(format, list);
  }
}

// Writes buffered log records out and ends the process with `code`.
[[noreturn]] void Exit(int code);

// Logs at FATAL, prints the text on standard error and ends the process
// with `code`; buffered log records are written out first.
template <typename... A>
[[noreturn]] void Die(int code, log::Format format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    dieV(code, format, {});
  } else {
    const text::Arg list[] = {text::Arg(args)...};
    dieV(code, format, list);
  }
}

}  // namespace tarn::cmd
