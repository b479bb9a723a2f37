// Redacted backups, for sharing and review: every secret of a document
// (passwords, storage keys, private keys, webhook tokens, routing keys)
// replaced by a fixed placeholder, and the document marked as redacted.
// Such a document can be compared and checked but never restored.
//
// Thread-safety: functions over values the caller owns.
#pragma once

#include <string_view>

#include "cmd/config.h"
#include "core/text/redacted.h"
#include "core/types/secrets.h"

namespace tarn::cmd {

// What a redacted document holds in place of each secret text. A private
// key keeps its PEM frame around it (so the record still reads), and a URL
// that carries a token keeps its scheme, host and leading plain words
// ("https://hooks.slack.example/services/[REDACTED]"), as logs show it.
inline constexpr std::string_view kRedactedValue = text::kRedacted;

// Replaces every secret of `config` by its placeholder and marks it
// redacted. Empty secrets stay empty.
void Redact(Config& config);

// Replaces the secrets of one record, as Redact does for a whole document
// (a backup redacts each entry as it reads it).
void RedactSecrets(const SecretMembers& secrets);

// Whether `config` is redacted: it says so, or one of its secrets holds the
// placeholder (a mark that was removed by hand).
bool IsRedacted(const Config& config);
// Whether one of the secrets of one record holds the placeholder (a
// document read entry by entry judges each entry as it passes).
bool HoldsPlaceholder(const SecretMembers& secrets);

}  // namespace tarn::cmd
