/*
 * Merges the secret lists of nested records and judges member names by their wording. Append
 * copies only pointers, so the listed members stay owned by their records. IsSecretName drops '_',
 * '-' and spaces and lower-cases the name before matching any word.
 */
#include "core/types/secrets.h"

#include <algorithm>

#include "core/text/ascii.h"

namespace tarn {

void SecretMembers::Append(const SecretMembers& other) {
  texts.insert(texts.end(), other.texts.begin(), other.texts.end());
  privateKeys.insert(privateKeys.end(), other.privateKeys.begin(), other.privateKeys.end());
  urls.insert(urls.end(), other.urls.begin(), other.urls.end());
  unknown.insert(unknown.end(), other.unknown.begin(), other.unknown.end());
}

bool IsSecretName(std::string_view name) {
  std::string n;
  for (char c : name) {
    if (c != '_' && c != '-' && c != ' ') n += ascii::ToLower(c);
  }
  // The "id" ending wins over every word, so "tokenId" is no secret; "key" counts only on its own,
  // so "keys" is not one.
  if (n.ends_with("id")) return false;
  if (n == "key") return true;
  static constexpr std::string_view kWords[] = {"secret",     "password",        "passphrase", "token",
                                                "privatekey", "accountkey",      "apikey",     "accesskey",
                                                "credential", "connectionstring"};
  return std::any_of(std::begin(kWords), std::end(kWords),
                     [&](std::string_view w) { return n.find(w) != std::string::npos; });
}

}  // namespace tarn
