// One walk over the secrets of a document serves both the redaction and
// its detection, so the two cannot disagree about what is secret.
#include "cmd/redact.h"

#include <algorithm>
#include <string>

#include "clientlib/google_credentials.h"
#include "cmd/document_stream.h"
#include "core/text/format.h"
#include "core/types/secrets.h"
#include "core/types/url.h"
#include "notifier/emitter.h"

namespace tarn::cmd {

namespace {

// How a secret is written in place.
enum class Form {
  Text,  // the whole value is secret
  PEM,   // a private key: the body is secret, its frame stays
  URL,   // a URL whose user information, path or query may carry a token
  JSON,  // the raw JSON value of a member this version does not know
};

constexpr std::string_view kPEMEnd = "-----END PRIVATE KEY-----";

// Calls fn(text, form) for every secret that `secrets` names; fn may
// change the text.
template <typename Fn>
void forEachSecretOf(const SecretMembers& secrets, Fn& fn) {
  for (std::string* t : secrets.texts) fn(*t, Form::Text);
  for (std::string* k : secrets.privateKeys) fn(*k, Form::PEM);
  for (std::optional<Url>* u : secrets.urls) {
    if (!*u) continue;
    std::string text = (*u)->String();
    const std::string before = text;
    fn(text, Form::URL);
    if (text == before) continue;
    auto [parsed, err] = Url::Parse(text);
    *u = err ? Url::Parse(kRedactedValue).value : std::move(parsed);
  }
  // Members a newer service added are judged by their names.
  for (json::RawMembers* members : secrets.unknown) {
    for (auto& [name, raw] : *members) {
      if (IsSecretName(name)) fn(raw, Form::JSON);
    }
  }
}

// The same for every secret of `config`, as each record names its own.
template <typename Fn>
void forEachSecret(Config& config, Fn fn) {
  fn(config.Proxy, Form::URL);
  for (const auto& d : config.Destinations) {
    if (d) forEachSecretOf(d->Secrets(), fn);
  }
  for (const auto& s : config.Storages) {
    if (s) forEachSecretOf(s->Secrets(), fn);
  }
  for (const auto& t : config.Tenants) {
    if (t) forEachSecretOf(t->Secrets(), fn);
  }
  if (config.Commander) forEachSecretOf(config.Commander->Secrets(), fn);
}

std::string placeholder(std::string_view text, Form form) {
  switch (form) {
    case Form::Text:
      return std::string(kRedactedValue);
    case Form::PEM:
      return text::Sprintf("%s\n%s\n%s\n", tarnclient::kPrivateKeyMarker, kRedactedValue, kPEMEnd);
    case Form::JSON:
      // Nothing to hide in null or "".
      return text == "null" || text == "\"\"" ? std::string(text) : text::Sprintf("\"%s\"", kRedactedValue);
    case Form::URL:
      break;
  }
  return MaskedURL(text);
}

// Notes whether a secret holds the placeholder.
struct PlaceholderFound {
  bool found = false;
  void operator()(const std::string& text, Form) { found = found || text.find(kRedactedValue) != std::string::npos; }
};

void replaceSecret(std::string& text, Form form) {
  if (!text.empty()) text = placeholder(text, form);
}

}  // namespace

void Redact(Config& config) {
  forEachSecret(config, replaceSecret);
  config.Redacted = true;
}

void RedactSecrets(const SecretMembers& secrets) {
  auto replace = replaceSecret;
  forEachSecretOf(secrets, replace);
}

bool IsRedacted(const Config& config) {
  if (config.Redacted) return true;
  // The walk only reads here; the records are shared, not copied.
  Config view = config;
  PlaceholderFound found;
  forEachSecret(view, [&found](std::string& text, Form form) { found(text, form); });
  // Lists left in the document were judged as they were read.
  auto deferredRedacted = [](const auto& list) { return list != nullptr && list->redacted; };
  return found.found || deferredRedacted(config.DeferredStorages) || deferredRedacted(config.DeferredTenants) ||
         deferredRedacted(config.DeferredDestinations);
}

bool HoldsPlaceholder(const SecretMembers& secrets) {
  PlaceholderFound found;
  forEachSecretOf(secrets, found);
  return found.found;
}

}  // namespace tarn::cmd
