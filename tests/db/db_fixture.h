// Shared by the db tests: a private redis-server per test suite, a
// connection to it, a raw hiredis client to inspect what was stored with real commands,
// and a logger that keeps its records in memory (support/captured_log.h).
#pragma once

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/connection.h"
#include "support/captured_log.h"
#include "support/redis_server.h"

namespace tarn::db::testing {

// A plain hiredis connection for looking at the server directly.
class RawRedis {
 public:
  struct Answer {
    int type = 0;
    std::string str;
    long long integer = 0;
    std::vector<std::string> elements;
  };

  RawRedis(const std::string& host, int port) : c_(redisConnect(host.c_str(), port)) {}
  ~RawRedis() {
    if (c_) redisFree(c_);
  }
  RawRedis(const RawRedis&) = delete;
  RawRedis& operator=(const RawRedis&) = delete;

  Answer Run(std::vector<std::string> args) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const auto& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    Answer a;
    auto* r = static_cast<redisReply*>(redisCommandArgv(c_, static_cast<int>(argv.size()), argv.data(), lens.data()));
    if (!r) {
      a.type = -1;
      a.str = c_->errstr;
      return a;
    }
    a.type = r->type;
    a.integer = r->integer;
    if (r->str) a.str.assign(r->str, r->len);
    for (size_t i = 0; i < r->elements; ++i) {
      const redisReply* e = r->element[i];
      a.elements.emplace_back(e->str ? std::string(e->str, e->len) : std::to_string(e->integer));
    }
    freeReplyObject(r);
    return a;
  }

  std::map<std::string, std::string> HGetAll(const std::string& key) {
    auto a = Run({"HGETALL", key});
    std::map<std::string, std::string> m;
    for (size_t i = 0; i + 1 < a.elements.size(); i += 2) m[a.elements[i]] = a.elements[i + 1];
    return m;
  }
  // The value of a string key, or "<nil>".
  std::string Get(const std::string& key) {
    auto a = Run({"GET", key});
    return a.type == REDIS_REPLY_NIL ? "<nil>" : a.str;
  }
  // Every key, sorted (SCAN to the end).
  std::vector<std::string> Keys(const std::string& pattern = "*") {
    std::vector<std::string> keys;
    std::string cursor = "0";
    do {
      auto* r =
          static_cast<redisReply*>(redisCommand(c_, "SCAN %s MATCH %s COUNT 1000", cursor.c_str(), pattern.c_str()));
      if (!r) break;
      cursor.assign(r->element[0]->str, r->element[0]->len);
      for (size_t i = 0; i < r->element[1]->elements; ++i) {
        keys.emplace_back(r->element[1]->element[i]->str, r->element[1]->element[i]->len);
      }
      freeReplyObject(r);
    } while (cursor != "0");
    std::sort(keys.begin(), keys.end());
    return keys;
  }

 private:
  redisContext* c_;
};

// One redis-server per test suite, emptied (FLUSHALL) before each test;
// each test has its own connection and log.
class DbTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { shared_ = new tarn::testing::RedisServer(); }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(shared_->ok()) << shared_->error();
    server_ = shared_;
    ASSERT_NO_FATAL_FAILURE(connect());
  }
  void TearDown() override { conn_.Close(); }

  // For a test that stops or restarts the server: moves it to a server of
  // its own, so that the suite's server is never disturbed.
  void UseOwnServer() {
    conn_.Close();
    own_ = std::make_unique<tarn::testing::RedisServer>();
    ASSERT_TRUE(own_->ok()) << own_->error();
    server_ = own_.get();
    ASSERT_NO_FATAL_FAILURE(connect());
  }

  // The connection's IdleProbeAfter, when a test sets it before connecting.
  std::optional<Duration> idleProbeAfter_;
  inline static tarn::testing::RedisServer* shared_ = nullptr;
  std::unique_ptr<tarn::testing::RedisServer> own_;
  // The server of this test: the suite's, or its own.
  tarn::testing::RedisServer* server_ = nullptr;
  // Every record of the connection; Plain() to search message texts.
  tarn::testing::CapturedLog logs_;
  Connection conn_;
  std::unique_ptr<RawRedis> raw_;

 private:
  // Empties the server, then connects to it.
  void connect() {
    raw_ = std::make_unique<RawRedis>(server_->host(), server_->port());
    auto flushed = raw_->Run({"FLUSHALL"});
    ASSERT_EQ(flushed.str, "OK") << flushed.str;
    Options o;
    o.Host = server_->host();
    o.Port = server_->port();
    o.Logger = logs_.Logger("db-test");
    if (idleProbeAfter_) o.IdleProbeAfter = *idleProbeAfter_;
    auto [c, err] = Open(o);
    ASSERT_EQ(err, nullptr) << err->Text();
    conn_ = c;
  }
};

// The ID of an error, or "" when it is not an Error.
inline std::string IdOf(const Err& err) {
  auto e = std::dynamic_pointer_cast<const Error>(err);
  return e ? e->id : "";
}
inline std::string WhatOf(const Err& err) {
  auto e = std::dynamic_pointer_cast<const Error>(err);
  return e ? e->what : "";
}

}  // namespace tarn::db::testing
