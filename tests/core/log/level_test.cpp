// Level names, level sets from LOG_LEVEL and the filtering rule.
#include <gtest/gtest.h>

#include "core/log/logger.h"
#include "core/log/stream.h"
#include "support/env_guard.h"

namespace tarn::log {
namespace {

using testing::EnvGuard;

// Every named level must survive LevelName followed by ParseLevel. Parsing is case-sensitive, and
// digits are never read as a level.
TEST(Level, NamesAndParsing) {
  struct Case {
    Level level;
    std::string_view name;
  };
  const Case cases[] = {
      {Level::Unset, "UNSET"}, {Level::Never, "NEVER"}, {Level::Trace, "TRACE"},
      {Level::Debug, "DEBUG"}, {Level::Info, "INFO"},   {Level::Warn, "WARN"},
      {Level::Error, "ERROR"}, {Level::Fatal, "FATAL"}, {Level::Always, "ALWAYS"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LevelName(c.level), c.name);
    EXPECT_EQ(ParseLevel(c.name), c.level) << c.name;
  }
  // Between two levels the lower name applies; above FATAL is ALWAYS.
  EXPECT_EQ(LevelName(static_cast<Level>(35)), "INFO");
  // Records show Info as 30, Warn as 40 and Fatal as 60. So 35 lies between Info and Warn and is
  // named INFO, while 61 is above Fatal and is named ALWAYS.
  EXPECT_EQ(LevelName(static_cast<Level>(61)), "ALWAYS");
  // Only the upper-case names are levels; anything else means NEVER.
  for (std::string_view bad : {"info", "Debug", "WARNING", "", "42"}) EXPECT_EQ(ParseLevel(bad), Level::Never) << bad;
}

// The true words are matched without regard to case ("TRUE", "Yes"). Every other value is false,
// and so are the empty string and a null pointer, which the message labels as unset.
TEST(Level, EnvFlag) {
  const std::pair<const char*, bool> cases[] = {
      {"1", true},      {"on", true}, {"yes", true}, {"true", true}, {"TRUE", true}, {"Yes", true},
      {"false", false}, {"0", false}, {"no", false}, {"off", false}, {"", false},    {nullptr, false},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(EnvFlag(value), want) << (value ? value : "(unset)");
}

// Each case checks three things: the canonical String() of the parsed set, that parsing that
// string gives the same string back, and Get lookups. String() puts the bare level first and keeps
// the other entries in input order. An empty text gives Unset for every lookup.
TEST(LevelSet, ParseAndLookup) {
  struct Lookup {
    std::string_view topic, scope;
    Level want;
  };
  struct Case {
    std::string_view text;
    std::string_view string;  // String() of the parsed set
    std::vector<Lookup> lookups;
  };
  // Example for (braelclient, login): no entry names that topic, and (any, login) is not set, so
  // the bare ERROR applies. For (db, other), the topic-only entry {db} gives ERROR ahead of the
  // bare INFO.
  const Case cases[] = {
      {"INFO", "INFO", {{"main", "main", Level::Info}, {"x", "y", Level::Info}}},
      {"", "", {{"main", "main", Level::Unset}}},
      {"DEBUG;WARN:{http}", "DEBUG;WARN:{http}", {{"http", "request", Level::Warn}, {"main", "main", Level::Debug}}},
      {"INFO;TRACE:{db:read,write};ERROR:{db}",
       "INFO;TRACE:{db:read,write};ERROR:{db}",
       {{"db", "read", Level::Trace},
        {"db", "write", Level::Trace},
        {"db", "other", Level::Error},
        {"web", "read", Level::Info}}},
      // (topic, scope) before (topic, any) before (any, scope) before (any, any).
      {"WARN:{any:request};INFO:{tarnclient};ERROR;DEBUG:{tarnclient:request}",
       "ERROR;WARN:{any:request};INFO:{tarnclient};DEBUG:{tarnclient:request}",
       {{"tarnclient", "request", Level::Debug},
        {"tarnclient", "login", Level::Info},
        {"braelclient", "request", Level::Warn},
        {"braelclient", "login", Level::Error}}},
      // Unknown names mean NEVER; malformed entries are skipped.
      {"VERBOSE", "NEVER", {{"main", "main", Level::Never}}},
      {"INFO;DEBUG:{bad topic};TRACE:{x;WARN:y", "INFO", {{"x", "main", Level::Info}}},
      {" WARN ; DEBUG:{ net : a , b } ", "WARN;DEBUG:{net:a,b}", {{"net", "b", Level::Debug}}},
      // A later entry for the same pair replaces the earlier.
      {"INFO;ERROR", "ERROR", {{"main", "main", Level::Error}}},
  };
  for (const auto& c : cases) {
    const LevelSet set = LevelSet::Parse(c.text);
    EXPECT_EQ(set.String(), c.string) << c.text;
    // Parsing String() again must not change it, so a set printed in a description can be fed back
    // in through LOG_LEVEL.
    EXPECT_EQ(LevelSet::Parse(set.String()).String(), c.string) << "round trip of " << c.text;
    for (const auto& l : c.lookups) {
      EXPECT_EQ(set.Get(l.topic, l.scope), l.want) << c.text << " (" << l.topic << ", " << l.scope << ")";
    }
  }
}

// A "*" or empty topic means any topic, and an empty scope means any scope. So Set(Warn, "*", "")
// sets the bare level, and ("", "request") prints as any:request.
TEST(LevelSet, AnyTopicForms) {
  LevelSet set;
  set.Set(Level::Warn, "*", "");
  set.Set(Level::Debug, "", "request");
  EXPECT_EQ(set.Get("whatever", "main"), Level::Warn);
  EXPECT_EQ(set.Get("whatever", "request"), Level::Debug);
  EXPECT_EQ(set.String(), "WARN;DEBUG:{any:request}");
}

// A record passes when its level is at or above the filter. NEVER rejects everything, even ALWAYS
// records, while UNSET, empty and ALWAYS filters pass every real level. Records at Unset or Never
// are never allowed, whatever the filter.
TEST(LevelSet, Allows) {
  struct Case {
    std::string_view filter;
    Level record;
    bool want;
  };
  const Case cases[] = {
      {"INFO", Level::Info, true},    {"INFO", Level::Debug, false},   {"INFO", Level::Fatal, true},
      {"NEVER", Level::Fatal, false}, {"NEVER", Level::Always, false}, {"UNSET", Level::Trace, true},
      {"", Level::Trace, true},       {"ALWAYS", Level::Trace, true},  {"TRACE", Level::Trace, true},
      {"INFO", Level::Unset, false},  {"UNSET", Level::Never, false},  {"ALWAYS", Level::Unset, false},
      {"ERROR", Level::Always, true}, {"FATAL", Level::Error, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LevelSet::Parse(c.filter).Allows(c.record, "main", "main"), c.want)
        << "filter " << c.filter << ", record " << LevelName(c.record);
  }
}

// A missing or empty LOG_LEVEL gives INFO. A true DEBUG flag replaces only the bare level with
// DEBUG and keeps the topic entries, so "WARN;TRACE:{db}" becomes "DEBUG;TRACE:{db}". A false flag
// changes nothing.
TEST(LevelSet, FromEnvironment) {
  struct Case {
    const char* logLevel;
    const char* debug;
    std::string_view want;
  };
  const Case cases[] = {
      {nullptr, nullptr, "INFO"},
      {"", "false", "INFO"},
      {"WARN;TRACE:{db}", nullptr, "WARN;TRACE:{db}"},
      {"WARN;TRACE:{db}", "1", "DEBUG;TRACE:{db}"},
      {nullptr, "yes", "DEBUG"},
      {nullptr, "no", "INFO"},
  };
  for (const auto& c : cases) {
    // Both variables are set again on every iteration, so no case sees values left by the one
    // before it.
    EnvGuard level("LOG_LEVEL", c.logLevel);
    EnvGuard debug("DEBUG", c.debug);
    EXPECT_EQ(LevelSet::FromEnvironment().String(), c.want);
  }
}

// A true DEBUG flag also makes the stream unbuffered. The flush frequency accepts both "30s" and
// the ISO 8601 form "PT1M30S", which is 90 seconds. Text it cannot read, or an empty value, falls
// back to five minutes, just as an unset variable does.
TEST(StreamOptions, FromEnvironment) {
  struct Case {
    const char* debug;
    const char* converter;
    const char* source;
    const char* frequency;
    bool unbuffered;
    Converter wantConverter;
    bool sourceInfo;
    Duration flush;
  };
  const Duration fiveMinutes = std::chrono::minutes(5);
  const Case cases[] = {
      {nullptr, nullptr, nullptr, nullptr, false, Converter::Bunyan, false, fiveMinutes},
      {"true", "aws", "yes", "30s", true, Converter::AWS, true, std::chrono::seconds(30)},
      {"false", "stackdriver", "0", "PT1M30S", false, Converter::GCP, false, std::chrono::seconds(90)},
      {nullptr, "bunyan", "", "thirty seconds", false, Converter::Bunyan, false, fiveMinutes},
      {nullptr, nullptr, nullptr, "", false, Converter::Bunyan, false, fiveMinutes},
  };
  for (const auto& c : cases) {
    // LOG_LEVEL is cleared so that DEBUG is the only input that could affect the level set.
    EnvGuard level("LOG_LEVEL", nullptr);
    EnvGuard debug("DEBUG", c.debug);
    EnvGuard converter("LOG_CONVERTER", c.converter);
    EnvGuard source("LOG_SOURCEINFO", c.source);
    EnvGuard frequency("LOG_FLUSHFREQUENCY", c.frequency);
    const StreamOptions o = StreamOptions::FromEnvironment();
    const std::string what = c.frequency ? c.frequency : "(unset)";
    EXPECT_EQ(o.unbuffered, c.unbuffered) << what;
    EXPECT_EQ(o.converter, c.wantConverter) << what;
    EXPECT_EQ(o.sourceInfo, c.sourceInfo) << what;
    EXPECT_EQ(o.flushFrequency, c.flush) << what;
  }
}

// Converter names are matched without regard to case ("CloudWatch", "Google"), and an empty or
// unknown name falls back to Bunyan.
TEST(Converter, NamesAndSeverities) {
  const std::pair<std::string_view, Converter> names[] = {
      {"bunyan", Converter::Bunyan},   {"", Converter::Bunyan},      {"aws", Converter::AWS},
      {"CloudWatch", Converter::AWS},  {"gcp", Converter::GCP},      {"Google", Converter::GCP},
      {"stackdriver", Converter::GCP}, {"other", Converter::Bunyan},
  };
  for (const auto& [name, want] : names) EXPECT_EQ(ParseConverter(name), want) << name;

  // Trace and Debug share severity 100, and Unset maps to Info's 200.
  const std::pair<Level, int> severities[] = {
      {Level::Trace, 100}, {Level::Debug, 100}, {Level::Info, 200},   {Level::Warn, 400},
      {Level::Error, 500}, {Level::Fatal, 600}, {Level::Always, 800}, {Level::Unset, 200},
  };
  for (const auto& [level, want] : severities) EXPECT_EQ(GCPSeverity(level), want) << LevelName(level);
}

}  // namespace
}  // namespace tarn::log
