// Logger handles: root loggers, children and writing records.
#include "core/log/logger.h"

#include <unistd.h>

#include <chrono>
#include <climits>
#include <optional>

#include "core/json/writer.h"
#include "core/log/stream.h"

namespace tarn::log {

// Shared read-only by every copy of a handle. With copies it before changing anything, so a
// parent's state stays as it was.
struct Logger::Impl {
  std::shared_ptr<Stream> stream;
  // The logger's fields, its own over its parents'.
  Fields fields;
  // These hold the texts of the "topic" and "scope" fields, kept apart so Enabled can hand them to
  // the filter without searching fields.
  std::string topic;
  std::string scope;
};

namespace {

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // One byte less than the buffer is passed, so the zeroed last byte always ends the string. A
  // failing call gives an empty name.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

// Only a text value counts: a "topic" field set to a number leaves the fallback, which is the
// parent's topic.
std::string textField(const Fields& fields, std::string_view key, std::string_view fallback) {
  const auto it = fields.find(key);
  if (it != fields.end()) {
    if (const auto* s = std::get_if<std::string>(&it->second)) return *s;
  }
  return std::string(fallback);
}

}  // namespace

std::span<const text::Arg> MessageArgs(std::string_view format, std::span<const text::Arg> args) {
  // An error given after the message's own arguments is attached under
  // "err" only; it is not an argument of the message.
  if (!args.empty() && args.back().IsError() && static_cast<size_t>(text::CountPlaceholders(format)) < args.size()) {
    return args.first(args.size() - 1);
  }
  return args;
}

namespace {
std::optional<RunSettings>& runSettings() {
  // This is a function-local static, built on first use whatever the order of static
  // initialisation.
  static std::optional<RunSettings> settings;
  return settings;
}
}  // namespace

void Configure(std::optional<RunSettings> settings) {
  runSettings() = std::move(settings);
}

const RunSettings* Configured() {
  return runSettings() ? &*runSettings() : nullptr;
}

Logger Logger::Create(std::string name, const std::vector<std::string>& destinations) {
  // Destinations come from the call, else from Configure, else from LOG_DESTINATION. An unset
  // variable becomes "", which StreamFromDestination maps to standard output.
  if (destinations.empty()) {
    if (const RunSettings* run = Configured())
      return Create(std::move(name), StreamFromDestinations({run->destination}));
    const char* env = std::getenv("LOG_DESTINATION");
    return Create(std::move(name), StreamFromDestinations({env != nullptr ? env : ""}));
  }
  return Create(std::move(name), StreamFromDestinations(destinations));
}

Logger Logger::Create(std::string name, std::shared_ptr<Stream> stream) {
  auto impl = std::make_shared<Impl>();
  // A null stream becomes the nil stream, so Enabled and write can use stream without a check.
  impl->stream = stream ? std::move(stream) : NewNilStream();
  impl->topic = "main";
  impl->scope = "main";
  // Children replace these fields by name. The topic and scope given here match the Impl's copies
  // set above.
  impl->fields = Fields{
      {"name", std::move(name)}, {"hostname", hostName()},       {"pid", static_cast<int64_t>(::getpid())},
      {"tid", int64_t{0}},       {"topic", std::string("main")}, {"scope", std::string("main")},
      {"v", int64_t{0}},
  };
  return Logger(std::move(impl));
}

Logger Logger::Discard(std::string name) {
  return Create(std::move(name), NewNilStream());
}

Logger Logger::Child(std::string_view topic, std::string_view scope, Fields fields) const {
  if (!impl_) return {};
  // An empty topic or scope keeps the parent's.
  if (!topic.empty()) fields.insert_or_assign("topic", std::string(topic));
  if (!scope.empty()) fields.insert_or_assign("scope", std::string(scope));
  return With(std::move(fields));
}

Logger Logger::With(Fields fields) const {
  if (!impl_) return {};
  // The copy shares the parent's stream. Each new field then replaces one of the same name.
  auto impl = std::make_shared<Impl>(*impl_);
  for (auto& [key, value] : fields) impl->fields.insert_or_assign(key, std::move(value));
  impl->topic = textField(impl->fields, "topic", impl_->topic);
  impl->scope = textField(impl->fields, "scope", impl_->scope);
  return Logger(std::move(impl));
}

Logger Logger::With(std::string key, FieldValue value) const {
  Fields fields;
  fields.emplace(std::move(key), std::move(value));
  return With(std::move(fields));
}

bool Logger::Enabled(Level level) const {
  return impl_ && impl_->stream->Accepts(level, impl_->topic, impl_->scope);
}

void Logger::write(Level level, const Format& format, std::span<const text::Arg> args) const {
  const std::string msg = text::Vsprintf(format.text, MessageArgs(format.text, args));
  std::string err;
  // At Error and above, a trailing error is also written as JSON into err, even when the format
  // used it as an argument.
  if (level >= Level::Error && !args.empty()) {
    if (const ErrorBase* e = args.back().AsError()) {
      json::Writer w(err);
      e->WriteJSON(w);
    }
  }
  Record record;
  record.level = level;
  record.topic = impl_->topic;
  record.scope = impl_->scope;
  // This is whole seconds since the epoch, which appendTime renders as UTC text.
  record.time =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  record.msg = msg;
  record.err = err;
  record.where = format.where;
  // This points at the Impl's map, which this handle keeps alive while Write runs.
  record.fields = &impl_->fields;
  // A stream failure is printed to standard error and not returned to the caller.
  if (Err e = impl_->stream->Write(record)) ReportWriteError(e);
}

void Logger::Flush() const {
  if (impl_) impl_->stream->Flush();
}

std::string Logger::String() const {
  return "Logger(" + (impl_ ? impl_->stream->String() : std::string("Stream to nil")) + ")";
}

std::string_view Logger::Topic() const {
  // The view points into the shared Impl and lasts while some handle holds it. The empty handle
  // gives an empty view.
  return impl_ ? std::string_view(impl_->topic) : std::string_view();
}

std::string_view Logger::Scope() const {
  return impl_ ? std::string_view(impl_->scope) : std::string_view();
}

}  // namespace tarn::log
