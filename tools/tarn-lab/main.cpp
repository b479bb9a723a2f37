// tarn-lab: drives the service's libraries from the command line.
#include <cstdio>
#include <cstdlib>

#include "lab.h"
#include "notifier/emitter.h"
#include "storage/cache.h"

int main(int argc, char** argv) {
  // The same library set-up as tarn-cli: the destination registry and the
  // Skyloom layout, then the storage cache.
  if (tarn::Err err = tarn::notifier::Init()) return tarn::lab::Fail(err);
  tarn::storage::InitCache();

  tarn::lab::Lab lab;
  CLI::App app{"Drives the tarn libraries: Redis records, events, alerts, storages and media.", "tarn-lab"};
  app.require_subcommand(1);
  // Global options are taken after the sub-command's own words too.
  app.fallthrough();
  app.add_option("--redis", lab.redis, "Redis server as HOST:PORT")->capture_default_str();
  app.add_option("--sentinel", lab.sentinel, "Redis sentinels as HOST:PORT[,HOST:PORT...] (with --master)");
  app.add_option("--master", lab.master, "name of the master the sentinels watch");
  app.add_option("--cluster", lab.cluster, "Redis Cluster nodes as HOST:PORT[,HOST:PORT...]");
  app.add_option("--user", lab.user, "Redis ACL user (password in TARN_LAB_REDIS_PASSWORD)");
  app.add_option("--db", lab.db, "Redis database number")->capture_default_str();
  app.add_option("--retries", lab.retries, "further connect attempts")->capture_default_str();
  app.add_option("--log", lab.log, "log destination (stderr, stdout or a file); no log when unset");
  tarn::lab::AddRedisCommands(app, lab);
  tarn::lab::AddDestinationCommands(app, lab);
  tarn::lab::AddStorageCommands(app, lab);

  if (const char* pw = std::getenv("TARN_LAB_REDIS_PASSWORD")) lab.password = pw;

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // Every failure exits with 1, whatever kind of usage error it is.
    app.exit(e);
    return 1;
  }
  if (!lab.run) return tarn::lab::FailText("no command given");
  return lab.run();
}
