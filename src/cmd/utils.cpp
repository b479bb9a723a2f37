/*
 * Holds the process-wide logger and the message settings, and sends each kind of message to the
 * log and, as the settings allow, to standard error. Each *V function first logs the record, then
 * formats the same text and hands it to printLine. printLine clears any progress line, escapes
 * control characters and writes the line straight to the descriptor.
 */
#include "cmd/utils.h"

#include <unistd.h>

#include <cerrno>

#include "cmd/progress.h"
#include "core/text/ascii.h"

namespace tarn::cmd {

log::Logger Log;

namespace {

// Stays at its defaults (not verbose, not quiet) until ConfigureMessages is called.
MessageSettings messageSettings;

// Messages carry texts from outside (names, identifiers, server messages):
// nothing in them may steer the terminal. Line breaks and tabs are the
// messages' own.
void printLine(const std::string& message) {
  ClearProgressLine();
  std::string text = text::EscapeControls(message, text::LineBreaks::Keep);
  text += '\n';
  std::string_view rest = text;
  // Short writes loop over the rest and EINTR retries; any other failure drops the rest, since
  // there is nowhere left to report it.
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

bool NamesStandardStream(std::string_view setting, std::string_view word) {
  // For the word "stdout", "", "-" and "STDOUT" all match.
  return setting.empty() || setting == "-" || ascii::EqualFold(setting, word);
}

void ConfigureMessages(MessageSettings settings) {
  messageSettings = settings;
}

const MessageSettings& Messages() {
  return messageSettings;
}

void verboseV(const log::Format& format, std::span<const text::Arg> args) {
  Log.Logv(log::Level::Info, format, args);
  // The text is formatted only when it will be printed.
  if (messageSettings.verbose) printLine(text::Vsprintf(format.text, log::MessageArgs(format.text, args)));
}

void errorV(const log::Format& format, std::span<const text::Arg> args) {
  Log.Logv(log::Level::Error, format, args);
  printLine(text::Vsprintf(format.text, log::MessageArgs(format.text, args)));
}

void noticeV(const log::Format& format, std::span<const text::Arg> args) {
  Log.Logv(log::Level::Info, format, args);
  printLine(text::Vsprintf(format.text, log::MessageArgs(format.text, args)));
}

void fatalV(const log::Format& format, std::span<const text::Arg> args) {
  Log.Logv(log::Level::Fatal, format, args);
  printLine(text::Vsprintf(format.text, log::MessageArgs(format.text, args)));
}

}  // namespace tarn::cmd
