// Commands on notification destinations: delivering a test alert and saving
// a destination, the way to try one from the command line.
#include <memory>

#include "core/json/writer.h"
#include "core/types/url.h"
#include "lab.h"
#include "notifier/emitter.h"

namespace tarn::lab {

namespace {

// Only registers the "emit" sub-command: its callback merely stores the work in lab.run, which
// main calls once parsing succeeded. The options bind to fields of a shared Args, so the values
// stay alive inside the stored lambda after this function returns.
void addEmit(CLI::App& app, Lab& lab) {
  struct Args {
    std::string file, status, message, proxy;
    std::vector<std::string> params;
  };
  auto args = std::make_shared<Args>();
  auto* emit = app.add_subcommand("emit", "deliver one alert to the destination of a JSON file (- for standard input)");
  emit->add_option("FILE", args->file, "JSON object of a destination of any type")->required();
  emit->add_option("--status", args->status, "alert status")->required();
  emit->add_option("--message", args->message, "alert message")->required();
  emit->add_option("--param", args->params, "alert detail as KEY=VALUE (repeatable)");
  emit->add_option("--proxy", args->proxy, "proxy URL for the delivery");
  emit->callback([&lab, args] {
    lab.run = [&lab, args] {
      // Checked first: an item with no "=" or one that starts with "=" fails before the file is
      // read or anything is delivered.
      auto [params, perr] = ParsePairs(args->params, "param");
      if (perr) return Fail(perr);
      std::optional<Url> proxy;
      // An empty --proxy leaves proxy unset, so EmitMessage receives nullptr for it below.
      if (!args->proxy.empty()) {
        auto [u, err] = Url::Parse(args->proxy);
        if (err) return Fail(err);
        proxy = std::move(u);
      }
      auto [json, rerr] = ReadInput(args->file);
      if (rerr) return Fail(rerr);
      // A JSON text that does not unmarshal into a destination ends the command here, with nothing
      // sent.
      auto [emitter, uerr] = notifier::UnmarshalEmitter(json);
      if (uerr) return Fail(uerr);
      // params goes by address, so whatever EmitMessage leaves in the map is what the output below
      // shows.
      if (Err err =
              emitter->EmitMessage(args->status, args->message, &params, proxy ? &*proxy : nullptr, lab.Logger())) {
        return Fail(err);
      }
      // The destination and the details as the delivery left them (Skyloom
      // adds its own).
      std::string out;
      json::Writer w(out);
      w.BeginObject();
      w.Key("type");
      w.String(emitter->GetType());
      w.Key("id");
      w.String(emitter->GetID());
      w.Key("params");
      json::WriteSortedMap(w, params, [](json::Writer& jw, const std::string& v) { jw.String(v); });
      w.EndObject();
      PrintJSON(out);
      return 0;
    };
  });
}

// Registers "destination save"; require_subcommand(1) makes a bare "destination" a usage error.
void addDestinationSave(CLI::App& app, Lab& lab) {
  struct Args {
    std::string file;
    std::vector<std::string> options;
  };
  auto args = std::make_shared<Args>();
  auto* destination = app.add_subcommand("destination", "notification destinations");
  destination->require_subcommand(1);
  auto* save = destination->add_subcommand(
      "save", "store the destination of a JSON file (- for standard input); prints the completed record");
  save->add_option("FILE", args->file, "JSON object of a destination of any type")->required();
  save->add_option("--option", args->options, "save option as KEY=VALUE (repeatable; \"id\" sets the ID)");
  save->callback([&lab, args] {
    lab.run = [&lab, args] {
      auto [options, perr] = ParsePairs(args->options, "option");
      if (perr) return Fail(perr);
      auto [json, rerr] = ReadInput(args->file);
      if (rerr) return Fail(rerr);
      auto [emitter, uerr] = notifier::UnmarshalEmitter(json);
      if (uerr) return Fail(uerr);
      // Redis is opened only after the file parsed, so a bad file never opens a connection.
      auto [conn, cerr] = lab.Connect();
      if (cerr) return Fail(cerr);
      std::vector<notifier::SaveOptions> saveOptions;
      // With no --option the vector stays empty; otherwise the whole map goes in as one
      // SaveOptions.
      if (!options.empty()) saveOptions.push_back(options);
      Err err = emitter->Save(&conn, saveOptions);
      // Closed before err is checked, so a failed save closes the connection too.
      conn.Close();
      if (err) return Fail(err);
      std::string out;
      json::Writer w(out);
      // Written after Save, from the same emitter object, so the output shows the record as Save
      // left it.
      emitter->WriteJSON(w);
      PrintJSON(out);
      return 0;
    };
  });
}

}  // namespace

void AddDestinationCommands(CLI::App& app, Lab& lab) {
  addEmit(app, lab);
  addDestinationSave(app, lab);
}

}  // namespace tarn::lab
