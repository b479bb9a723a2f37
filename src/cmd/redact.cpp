// One walk over the secrets of a document serves both the redaction and
// its detection, so the two cannot disagree about what is secret.
#include "cmd/redact.h"

#include <algorithm>
#include <string>

#include "clientlib/google_credentials.h"
#include "core/text/ascii.h"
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

// Calls fn(text, form) for every secret of `config`; fn may change the text.
template <typename Fn>
void forEachSecret(Config& config, Fn fn) {
  auto url = [&](std::optional<Url>& u) {
    if (!u) return;
    std::string text = u->String();
    const std::string before = text;
    fn(text, Form::URL);
    if (text == before) return;
    auto [parsed, err] = Url::Parse(text);
    u = err ? Url::Parse(kRedactedValue).value : std::move(parsed);
  };
  // Members a newer service added are judged by their names.
  auto extra = [&](json::RawMembers& members) {
    for (auto& [name, raw] : members) {
      if (IsSecretSettingName(name)) fn(raw, Form::JSON);
    }
  };
  auto commander = [&](std::optional<tarnclient::Commander>& c) {
    if (!c) return;
    fn(c->Credentials.PrivateKey, Form::PEM);
    extra(c->Extra);
  };

  fn(config.Proxy, Form::URL);
  for (const auto& d : config.Destinations) {
    if (!d) continue;
    extra(d->Extra);
    // Each destination kind names its own secrets.
    const notifier::Emitter::Secrets secrets = d->SecretMembers();
    for (std::optional<Url>* u : secrets.urls) url(*u);
    for (std::string* t : secrets.texts) fn(*t, Form::Text);
  }
  for (const auto& s : config.Storages) {
    if (!s) continue;
    extra(s->Extra);
    if (!s->Config) continue;
    for (auto& [name, value] : *s->Config) {
      if (IsSecretSettingName(name)) fn(value, Form::Text);
    }
  }
  for (const auto& t : config.Tenants) {
    if (!t) continue;
    fn(t->Authorization.Password, Form::Text);
    extra(t->Authorization.Extra);
    extra(t->Extra);
    commander(t->Commander);
  }
  commander(config.Commander);
}

std::string placeholder(std::string_view text, Form form) {
  switch (form) {
    case Form::Text:
      return std::string(kRedactedValue);
    case Form::PEM:
      return std::string(tarnclient::kPrivateKeyMarker) + "\n" + std::string(kRedactedValue) + "\n" +
             std::string(kPEMEnd) + "\n";
    case Form::JSON:
      // Nothing to hide in null or "".
      return text == "null" || text == "\"\"" ? std::string(text) : "\"" + std::string(kRedactedValue) + "\"";
    case Form::URL:
      break;
  }
  return MaskedURL(text);
}

}  // namespace

bool IsSecretSettingName(std::string_view name) {
  std::string n;
  for (char c : name) {
    if (c != '_' && c != '-' && c != ' ') n += ascii::ToLower(c);
  }
  if (n.ends_with("id")) return false;
  if (n == "key") return true;
  static constexpr std::string_view kWords[] = {"secret",     "password",        "passphrase", "token",
                                                "privatekey", "accountkey",      "apikey",     "accesskey",
                                                "credential", "connectionstring"};
  return std::any_of(std::begin(kWords), std::end(kWords),
                     [&](std::string_view w) { return n.find(w) != std::string::npos; });
}

void Redact(Config& config) {
  forEachSecret(config, [](std::string& text, Form form) {
    if (!text.empty()) text = placeholder(text, form);
  });
  config.Redacted = true;
}

bool IsRedacted(const Config& config) {
  if (config.Redacted) return true;
  bool found = false;
  // The walk only reads here; the records are shared, not copied.
  Config view = config;
  forEachSecret(view,
                [&](std::string& text, Form) { found = found || text.find(kRedactedValue) != std::string::npos; });
  return found;
}

}  // namespace tarn::cmd
