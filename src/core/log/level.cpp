// Levels, level sets and their LOG_LEVEL text form.
#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "core/log/logger.h"
#include "core/text/ascii.h"

namespace tarn::log {

namespace {

// The stored spelling of a wildcard topic or scope. Set and Get both map "" and "*" to it, so all
// three spellings select the same entry.
constexpr std::string_view kAny = "any";

std::string_view normalise(std::string_view name) {
  if (name.empty() || name == "*") return kAny;
  return name;
}

// The cast to unsigned char keeps bytes above 127 from reaching isalnum as negative values.
bool isNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// A name is one or more letters, digits or underscores. Spaces, braces or "*" make it invalid.
bool isName(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), isNameChar);
}

}  // namespace

// Thresholds run from the top down, so a value between two levels takes the lower name: 35 gives
// "INFO", 60 alone gives "FATAL", and 61 to 255 give "ALWAYS".
std::string_view LevelName(Level level) {
  const auto v = static_cast<uint8_t>(level);
  if (v > 60) return "ALWAYS";
  if (v >= 60) return "FATAL";
  if (v >= 50) return "ERROR";
  if (v >= 40) return "WARN";
  if (v >= 30) return "INFO";
  if (v >= 20) return "DEBUG";
  if (v >= 10) return "TRACE";
  if (v >= 1) return "NEVER";
  return "UNSET";
}

// The match is exact and case-sensitive, so "info" gives Never, which Allows treats as blocking
// every record.
Level ParseLevel(std::string_view name) {
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"UNSET", Level::Unset}, {"NEVER", Level::Never}, {"TRACE", Level::Trace},
      {"DEBUG", Level::Debug}, {"INFO", Level::Info},   {"WARN", Level::Warn},
      {"ERROR", Level::Error}, {"FATAL", Level::Fatal}, {"ALWAYS", Level::Always},
  };
  for (const auto& [n, l] : kNames) {
    if (n == name) return l;
  }
  return Level::Never;
}

bool EnvFlag(const char* value) {
  // An empty value would be "contained" in any text; it means "not set".
  if (value == nullptr || *value == '\0') return false;
  const std::string lower = ascii::ToLower(value);
  // This is a substring test on the lower-cased value. "1", "On", "yes" and "TRUE" match; "0",
  // "off" and "no" do not.
  return std::string_view("1onyestrue").find(lower) != std::string_view::npos;
}

// Each ';' entry is judged alone, so a bad entry drops only itself.
// "INFO;DEBUG:{http};TRACE:{db:read,write}" sets (any,any)=Info, (http,any)=Debug, (db,read)=Trace
// and (db,write)=Trace.
LevelSet LevelSet::Parse(std::string_view text) {
  LevelSet set;
  while (!text.empty()) {
    const size_t semi = text.find(';');
    std::string_view entry = ascii::TrimSpace(text.substr(0, semi));
    text = semi == std::string_view::npos ? std::string_view{} : text.substr(semi + 1);
    if (entry.empty()) continue;

    const size_t colon = entry.find(':');
    std::string_view name = ascii::TrimSpace(entry.substr(0, colon));
    if (!isName(name)) continue;
    const Level level = ParseLevel(name);
    // A bare level name sets the (any, any) entry.
    if (colon == std::string_view::npos) {
      set.Set(level);
      continue;
    }
    // ":{TOPIC}", ":{TOPIC:SCOPE}" or ":{TOPIC:SCOPE,SCOPE}".
    std::string_view rest = ascii::TrimSpace(entry.substr(colon + 1));
    if (rest.size() < 2 || rest.front() != '{' || rest.back() != '}') continue;
    rest = rest.substr(1, rest.size() - 2);
    const size_t sep = rest.find(':');
    std::string_view topic = ascii::TrimSpace(rest.substr(0, sep));
    // A "*" topic is accepted here and stored as "any" by Set, so "DEBUG:{*:read}" filters the
    // read scope of every topic.
    if (!isName(topic) && topic != "*") continue;
    if (sep == std::string_view::npos) {
      set.Set(level, topic);
      continue;
    }
    // Scopes are collected first and set only when every one is valid. "TRACE:{db:read,bad name}"
    // sets nothing, not even db:read.
    std::vector<std::string_view> scopes;
    bool valid = true;
    for (std::string_view scope : ascii::Split(rest.substr(sep + 1), ',')) {
      scope = ascii::TrimSpace(scope);
      if (!isName(scope) && scope != "*") {
        valid = false;
        break;
      }
      scopes.push_back(scope);
    }
    if (!valid) continue;
    for (std::string_view scope : scopes) set.Set(level, topic, scope);
  }
  return set;
}

LevelSet LevelSet::FromEnvironment() {
  const char* text = std::getenv("LOG_LEVEL");
  // An unset or empty LOG_LEVEL counts as "INFO". The debug switch then overwrites only the (any,
  // any) entry, keeping entries such as TRACE:{db}. Configure's settings replace the DEBUG
  // variable, even when they say false.
  LevelSet set = Parse(text != nullptr && *text != '\0' ? std::string_view(text) : std::string_view("INFO"));
  const RunSettings* run = Configured();
  if (run != nullptr ? run->debug : EnvFlag(std::getenv("DEBUG"))) set.Set(Level::Debug);
  return set;
}

// A repeated pair changes its level in place and keeps its first position, which String follows.
// New pairs are appended.
void LevelSet::Set(Level level, std::string_view topic, std::string_view scope) {
  topic = normalise(topic);
  scope = normalise(scope);
  for (Entry& e : levels_) {
    if (e.topic == topic && e.scope == scope) {
      e.level = level;
      return;
    }
  }
  levels_.push_back(Entry{std::string(topic), std::string(scope), level});
}

// Compares exactly, with no normalising. Get normalises first, and String passes kAny directly.
const LevelSet::Entry* LevelSet::find(std::string_view topic, std::string_view scope) const {
  for (const Entry& e : levels_) {
    if (e.topic == topic && e.scope == scope) return &e;
  }
  return nullptr;
}

// With (http,any)=Debug and (any,any)=Info, ("http","client") gets Debug from the second lookup
// and ("db","read") gets Info from the fourth.
Level LevelSet::Get(std::string_view topic, std::string_view scope) const {
  topic = normalise(topic);
  scope = normalise(scope);
  if (const Entry* e = find(topic, scope)) return e->level;
  if (const Entry* e = find(topic, kAny)) return e->level;
  if (const Entry* e = find(kAny, scope)) return e->level;
  if (const Entry* e = find(kAny, kAny)) return e->level;
  return Level::Unset;
}

// Levels compare by number. With filter Info (30), Warn (40) passes and Debug (20) does not. A
// Never filter blocks everything, while Unset (no entry) or Always passes every real level.
bool LevelSet::Allows(Level level, std::string_view topic, std::string_view scope) const {
  if (level == Level::Unset || level == Level::Never) return false;
  const Level filter = Get(topic, scope);
  if (filter == Level::Never) return false;
  if (filter == Level::Unset || filter == Level::Always) return true;
  return level >= filter;
}

std::string LevelSet::String() const {
  // (any, any) first, then one entry per (level, topic) with its scopes, in
  // the order the entries were set.
  std::vector<std::string> parts;
  // The (any, any) level is written bare and first, wherever it sits in levels_.
  if (const Entry* e = find(kAny, kAny)) parts.emplace_back(LevelName(e->level));
  std::vector<bool> done(levels_.size(), false);
  for (size_t i = 0; i < levels_.size(); ++i) {
    const Entry& e = levels_[i];
    if (done[i] || (e.topic == kAny && e.scope == kAny)) continue;
    std::string part(LevelName(e.level));
    part += ":{";
    part += e.topic;
    if (e.scope != kAny) {
      part += ':';
      part += e.scope;
      // Later entries with the same topic and level and a real scope join this part and are marked
      // done. The parsed example above therefore prints back as
      // "INFO;DEBUG:{http};TRACE:{db:read,write}".
      for (size_t j = i + 1; j < levels_.size(); ++j) {
        const Entry& o = levels_[j];
        if (!done[j] && o.topic == e.topic && o.level == e.level && o.scope != kAny) {
          part += ',';
          part += o.scope;
          done[j] = true;
        }
      }
    }
    part += '}';
    parts.push_back(std::move(part));
  }
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += ';';
    out += p;
  }
  return out;
}

}  // namespace tarn::log
