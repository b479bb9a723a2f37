// Commands on storages: persistence and lookup, the upload pipeline through
// the local-directory provider, and the media helpers.
#include <cctype>
#include <cstdio>
#include <fstream>
#include <memory>

#include "core/json/writer.h"
#include "core/sync/context.h"
#include "core/text/format.h"
#include "core/text/redacted.h"
#include "core/types/crypto_algorithm.h"
#include "lab.h"
#include "local-provider/local_storage_provider.h"
#include "storage/persistence.h"
#include "storage/storage.h"
#include "storage/upload.h"

namespace tarn::lab {

namespace {

// Where storages are kept in Redis (config:storages:<id>).
constexpr std::string_view kStoragePrefix = "config";

// Serializes the storage through its own WriteJSON into a string buffer, then hands the finished
// text to PrintJSON.
void printStorage(const storage::Storage& s) {
  std::string out;
  json::Writer w(out);
  s.WriteJSON(w);
  PrintJSON(out);
}

// Prints a single-key object such as {"id":"<uuid>"}; delete and default both use it, so their
// output has the same shape.
void printID(const Uuid& id) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("id");
  w.String(id.String());
  w.EndObject();
  PrintJSON(out);
}

// A storage read from a JSON file (- for standard input).
Result<storage::Storage> readStorage(const std::string& file, const log::Logger& logger) {
  // ReadInput takes the path or "-"; a read failure is returned before any decoding is attempted.
  auto [json, err] = ReadInput(file);
  if (err) return err;
  storage::Storage s;
  s.Logger = logger;
  // The logger is assigned before UnmarshalJSON runs, so the returned storage carries it whether
  // or not decoding succeeds.
  if (Err e = s.UnmarshalJSON(json)) return e;
  return s;
}

// The stored storage `id`, its default flag from the default key.
Result<storage::Storage> loadStorage(const db::Connection& conn, const Uuid& id, const log::Logger& logger) {
  storage::Storage s;
  // The record is looked up under kStoragePrefix plus the ID text; if it cannot be read, the
  // default key is never consulted.
  if (Err err = conn.GetStructuredValue(kStoragePrefix, id.String(), s)) return err;
  auto [def, err] = conn.GetStringValue(storage::kDefaultStorageKey);
  // Failing to read the default key is not an error here; the storage just comes back non-default.
  // If the key holds ID X, loading X sets Default true and loading any other ID sets it false.
  s.Default = !err && def == id.String();
  s.Logger = logger;
  return s;
}

// Each callback only installs a closure in lab.run, and the real work happens when lab invokes it
// later. Args sits in a shared_ptr so those closures keep it alive after this function returns.
// Every subcommand writes its options into the same Args instance.
void addStorageCommands(CLI::App& app, Lab& lab) {
  struct Args {
    std::string file, id;
    std::vector<std::string> queries;
  };
  auto args = std::make_shared<Args>();
  auto* st = app.add_subcommand("storage", "store, find and delete storages");
  // Exactly one of the storage subcommands must be given.
  st->require_subcommand(1);

  // save and create: a record from a file, stored; prints it.
  for (const bool create : {false, true}) {
    auto* cmd = st->add_subcommand(create ? "create" : "save",
                                   create ? "store a new storage from a JSON file (a new default clears the cache)"
                                          : "store a storage from a JSON file (- for standard input)");
    cmd->add_option("FILE", args->file, "JSON object of the storage")->required();
    cmd->callback([&lab, args, create] {
      lab.run = [&lab, args, create] {
        auto [s, err] = readStorage(args->file, lab.Logger());
        if (err) return Fail(err);
        // The storage is read from the file before a connection is opened, so a bad file fails
        // without touching the database.
        return lab.WithConnection([&](db::Connection& conn) {
          if (Err e = create ? s.Create(conn) : s.Save(conn)) return Fail(e);
          printStorage(s);
          return 0;
        });
      };
    });
  }

  auto* update = st->add_subcommand("update", "replace the stored storage ID by the one of a JSON file");
  update->add_option("ID", args->id, "identifier of the stored storage")->required();
  update->add_option("FILE", args->file, "JSON object of the new storage")->required();
  update->callback([&lab, args] {
    lab.run = [&lab, args] {
      // The ID is parsed before the file is read, so a malformed ID fails without reading any
      // input.
      auto [id, ierr] = Uuid::Parse(args->id);
      if (ierr) return Fail(ierr);
      auto [next, rerr] = readStorage(args->file, lab.Logger());
      if (rerr) return Fail(rerr);
      return lab.WithConnection([&](db::Connection& conn) {
        // The stored record is loaded first because Update is called on it, with the new record as
        // its argument; what gets printed is the new record, not the old one.
        auto [current, err] = loadStorage(conn, id, lab.Logger());
        if (err) return Fail(err);
        if (Err e = current.Update(conn, next)) return Fail(e);
        printStorage(next);
        return 0;
      });
    };
  });

  auto* del = st->add_subcommand("delete", "delete a storage (not the default one)");
  del->add_option("ID", args->id, "identifier of the storage")->required();
  del->callback([&lab, args] {
    lab.run = [&lab, args] {
      auto [id, ierr] = Uuid::Parse(args->id);
      if (ierr) return Fail(ierr);
      return lab.WithConnection([&](db::Connection& conn) {
        if (Err e = storage::DeleteByID(conn, id)) return Fail(e);
        // Only the requested ID is echoed back, since DeleteByID returns no record.
        printID(id);
        return 0;
      });
    };
  });

  auto* def =
      st->add_subcommand("default", "print the default storage's ID; with FILE, make that storage the default first");
  def->add_option("FILE", args->file, "JSON object of the storage to make the default");
  def->callback([&lab, args] {
    lab.run = [&lab, args] {
      storage::Storage s;
      // With FILE, the storage read from it is marked Default before SetDefault is called. Without
      // FILE, s stays default-constructed and is never used.
      if (!args->file.empty()) {
        auto [r, err] = readStorage(args->file, lab.Logger());
        if (err) return Fail(err);
        s = std::move(r);
        s.Default = true;
      }
      return lab.WithConnection([&](db::Connection& conn) {
        // The same empty-FILE test picks the branch again, now inside the connection.
        if (!args->file.empty()) {
          if (Err e = s.SetDefault(conn)) return Fail(e);
          printID(s.ID);
          return 0;
        }
        auto [id, err] = storage::FindDefaultID(conn);
        if (err) return Fail(err);
        printID(id);
        return 0;
      });
    };
  });

  auto* find = st->add_subcommand("find", "list the identifiers of the storages matching every --query");
  find->add_option("--query", args->queries, "PROPERTY=VALUE (repeatable; a property may take several values)");
  find->callback([&lab, args] {
    lab.run = [&lab, args] {
      storage::Queries queries;
      for (const auto& q : args->queries) {
        // Each query is split at its first '='. "a=b=c" gives property "a" with value "b=c", and
        // "a=" gives an empty value. "=x" and "x" are rejected. Repeating a property appends to
        // its list: --query k=1 --query k=2 yields k:[1,2].
        const auto eq = q.find('=');
        if (eq == std::string::npos || eq == 0) return Fail(errors::ArgumentInvalid.With("query", q));
        queries[q.substr(0, eq)].push_back(q.substr(eq + 1));
      }
      return lab.WithConnection([&](db::Connection& conn) {
        auto [ids, err] = storage::findAllIDs(conn, &queries);
        if (err) return Fail(err);
        std::string out;
        json::Writer w(out);
        // Output is a JSON array of ID strings, in the order findAllIDs returns them.
        w.BeginArray();
        for (const auto& id : ids) w.String(id.String());
        w.EndArray();
        PrintJSON(out);
        return 0;
      });
    };
  });
}

// ---- content ----

// A content from SOURCE: a URL to fetch, or "-" for standard input held in
// memory.
Result<Content> sourceContent(const std::string& source, const std::string& type, const std::string& name) {
  Content c;
  c.Type = type;
  c.Name = name;
  // Only the exact text "-" reads standard input, with Length set from the bytes read. The URL
  // branch leaves Length and Data unset.
  if (source == "-") {
    auto [data, err] = ReadInput(source);
    if (err) return err;
    c.Length = static_cast<int64_t>(data.size());
    c.Data = std::move(data);
    return c;
  }
  auto [url, err] = Url::Parse(source);
  if (err) return err;
  // Only absolute URLs are accepted; a relative one such as "videos/a.mp4" is rejected as an
  // invalid source.
  if (!url.IsAbs()) return errors::ArgumentInvalid.With("source", source);
  c.URL = std::move(url);
  return c;
}

// The bytes of hexadecimal text; the text itself never goes into the error.
Result<std::string> decodeHex(std::string_view hex) {
  // Maps one hex character to its value, or to -1 for anything outside 0-9, a-f and A-F.
  auto digit = [](char ch) -> int {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
  };
  // Two characters make one byte, so an odd length cannot be decoded.
  if (hex.size() % 2 != 0) return errors::ArgumentInvalid.With("key", std::string(text::kRedacted));
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return errors::ArgumentInvalid.With("key", std::string(text::kRedacted));
    // The high digit is shifted by multiplying by 16. For example, "0aFF" decodes as 0*16+10=10
    // and then 15*16+15=255.
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

// The upload runs in this order: parse the algorithm, obtain and decode the key, build the
// content, then upload through a Storage whose Uploader is a local provider rooted at --dir. No
// database connection is used.
void addUpload(CLI::App& app, Lab& lab) {
  struct Args {
    // The algorithm defaults to "NONE", and capture_default_str shows that default in the help
    // text.
    std::string source, owner, type, name, algorithm = "NONE", key, keyFile, dir;
  };
  auto args = std::make_shared<Args>();
  auto* upload = app.add_subcommand(
      "upload", "upload a URL's content (or standard input, -) into a local folder; prints the URL given back");
  upload->add_option("SOURCE", args->source, "URL of the content, or - for standard input")->required();
  upload->add_option("--owner", args->owner, "owner identifier")->required();
  upload->add_option("--type", args->type, "MIME type of the content");
  upload->add_option("--name", args->name, "file name of the content");
  upload->add_option("--algorithm", args->algorithm, "decryption: NONE or AESCTR")
      ->check(CLI::IsMember({"NONE", "AESCTR"}))
      ->capture_default_str();
  auto* key = upload->add_option("--key", args->key, "decryption key as hexadecimal text (16, 24 or 32 bytes)");
  // A key in a file stays out of the process list.
  upload->add_option("--key-file", args->keyFile, "file holding the decryption key as hexadecimal text")->excludes(key);
  upload->add_option("--dir", args->dir, "folder the local provider stores uploads in")->required();
  upload->callback([&lab, args] {
    lab.run = [&lab, args] {
      auto [algorithm, aerr] = ParseCryptoAlgorithm(args->algorithm);
      if (aerr) return Fail(aerr);
      std::string hex = args->key;
      if (!args->keyFile.empty()) {
        auto [text, err] = ReadInput(args->keyFile);
        if (err) return Fail(err);
        while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
        hex = std::move(text);
      }
      // The key is decoded whichever algorithm was chosen, so malformed key text fails even with
      // NONE.
      auto [key, kerr] = decodeHex(hex);
      if (kerr) return Fail(kerr);
      auto [content, serr] = sourceContent(args->source, args->type, args->name);
      if (serr) return Fail(serr);
      storage::Storage s;
      s.Logger = lab.Logger();
      s.Uploader = std::make_shared<localprovider::LocalStorageProvider>(args->dir);
      // No cancellation or deadline is involved here; the background context is passed straight
      // through, and the decoded key and algorithm go in the third argument.
      auto [url, err] = s.Upload(Context::Background(), content, args->owner, {"", algorithm, key});
      // The URL may come back beside a failure: shown either way.
      std::string out;
      json::Writer w(out);
      w.BeginObject();
      w.Key("url");
      // A missing URL is written as JSON null rather than left out, so "url" is always present.
      if (url) {
        w.String(url->String());
      } else {
        w.Null();
      }
      w.Key("name");
      w.String(content.Name);
      w.Key("type");
      w.String(content.Type);
      w.EndObject();
      PrintJSON(out);
      // The result is printed first, and only then is a failure turned into the exit status.
      return err ? Fail(err) : 0;
    };
  });
}

void addMedia(CLI::App& app, Lab& lab) {
  struct Args {
    std::string source, type, output;
  };
  auto args = std::make_shared<Args>();

  // The thumbnail and duration subcommands share one Args, and each builds a Storage that has a
  // logger but no uploader.
  auto* thumb = app.add_subcommand("thumbnail", "write a 240-pixel-wide JPEG of a video's first frame");
  thumb->add_option("SOURCE", args->source, "URL of the video, or - for standard input")->required();
  thumb->add_option("--type", args->type, "MIME type of the content")->required();
  thumb->add_option("-o,--output", args->output, "JPEG file to write")->required();
  thumb->callback([&lab, args] {
    lab.run = [&lab, args] {
      // An empty name is passed, because these subcommands take no --name option.
      auto [content, err] = sourceContent(args->source, args->type, "");
      if (err) return Fail(err);
      storage::Storage s;
      s.Logger = lab.Logger();
      auto thumbnail = s.GetThumbnail(Context::Background(), content);
      // When no thumbnail is produced, the command fails with the source in the message and the
      // output file is never opened.
      if (!thumbnail) return FailText(text::Sprintf("no thumbnail for %s", args->source));
      // trunc replaces any existing file at the output path.
      std::ofstream out(args->output, std::ios::binary | std::ios::trunc);
      out.write(thumbnail->Data.data(), static_cast<std::streamsize>(thumbnail->Data.size()));
      // The stream is closed before it is tested, so an error that only shows up when the buffer
      // is flushed is still reported as a failed write.
      out.close();
      if (!out) return FailText(text::Sprintf("write %s failed", args->output));
      std::string json;
      json::Writer w(json);
      w.BeginObject();
      w.Key("file");
      w.String(args->output);
      w.Key("type");
      w.String(thumbnail->Type);
      w.Key("length");
      // The reported length is the number of bytes just written.
      w.Int(static_cast<int64_t>(thumbnail->Data.size()));
      w.EndObject();
      PrintJSON(json);
      return 0;
    };
  });

  auto* duration = app.add_subcommand("duration", "print the play time of an audio or video content");
  duration->add_option("URL", args->source, "URL of the content, or - for standard input")->required();
  duration->add_option("--type", args->type, "MIME type of the content")->required();
  duration->callback([&lab, args] {
    lab.run = [&lab, args] {
      auto [content, err] = sourceContent(args->source, args->type, "");
      if (err) return Fail(err);
      storage::Storage s;
      s.Logger = lab.Logger();
      // GetDuration gives no separate error result here; its value is printed both as text and as
      // whole milliseconds.
      const Duration d = s.GetDuration(Context::Background(), content);
      std::string json;
      json::Writer w(json);
      w.BeginObject();
      w.Key("duration");
      w.String(d.String());
      w.Key("milliseconds");
      w.Int(d.Milliseconds());
      w.EndObject();
      PrintJSON(json);
      return 0;
    };
  });
}

}  // namespace

// The storage, upload and media groups each register their own top-level subcommands on app, in
// that order.
void AddStorageCommands(CLI::App& app, Lab& lab) {
  addStorageCommands(app, lab);
  addUpload(app, lab);
  addMedia(app, lab);
}

}  // namespace tarn::lab
