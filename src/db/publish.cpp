/*
 * Encodes and decodes pub/sub events as JSON and publishes them. A Payload holds either a plain
 * text, quoted on encoding, or a closure that writes a JSON document, JSON text or record when
 * Encode is called, so encoding failures surface only then. MarshalJSON puts the payload's encoded
 * JSON into "data" as a string, and UnmarshalJSON keeps that string as a text payload.
 * UnmarshalPayload parses either the decoded text or a freshly encoded payload into a value.
 * Publish marshals an event and sends it with PUBLISH.
 */
#include <nlohmann/json.hpp>

#include "core/json/reader.h"
#include "core/json/writer.h"
#include "core/text/format.h"
#include "db/connection.h"
#include "db/internal.h"
#include "db/pubsub.h"

namespace tarn::db {

namespace {

// Writes a parsed JSON document through the system's writer, so that the
// escapes are the same as everywhere else.
void writeDoc(json::Writer& w, const nlohmann::json& v) {
  // Recurses through nested objects and arrays. Null, discarded and binary values all take the
  // default branch and are written as null.
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      // Map keys in ascending order, as every JSON output writes them.
      w.BeginObject();
      for (const auto& [k, e] : v.items()) {
        w.Key(k);
        writeDoc(w, e);
      }
      w.EndObject();
      break;
    }
    case nlohmann::json::value_t::array:
      w.BeginArray();
      for (const auto& e : v) writeDoc(w, e);
      w.EndArray();
      break;
    case nlohmann::json::value_t::string:
      w.String(v.get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::boolean:
      w.Bool(v.get<bool>());
      break;
    case nlohmann::json::value_t::number_integer:
      w.Int(v.get<int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      w.Uint(v.get<uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      w.Double(v.get<double>());
      break;
    default:
      w.Null();
      break;
  }
}

[[nodiscard]] Err marshalError(const Err& cause) {
  // A cause that is already a JSONMarshal error is returned unchanged, so it is never wrapped
  // twice.
  if (Is(cause, errors::JSONMarshal)) return cause;
  return errors::JSONMarshal.Wrap(cause);
}

}  // namespace

// A text payload stores the string itself; Encode quotes it as a JSON string.
Payload::Payload(std::string text) : text_(std::move(text)), isText_(true) {}

Payload::Payload(bool b) : Payload(fromJSON(nlohmann::json(b))) {}

Payload::Payload(double d) : Payload(fromJSON(nlohmann::json(d))) {}

Payload Payload::fromInt(int64_t i) {
  return fromJSON(nlohmann::json(i));
}

Payload Payload::fromUint(uint64_t u) {
  return fromJSON(nlohmann::json(u));
}

Payload Payload::fromJSON(const nlohmann::json& doc) {
  Payload p;
  // The document is captured by value, so the payload does not depend on the caller's json object.
  // It is rewritten on every Encode.
  p.encode_ = [doc]() -> Result<std::string> {
    std::string out;
    json::Writer w(out);
    writeDoc(w, doc);
    return out;
  };
  return p;
}

Payload Payload::JSON(std::string jsonText) {
  Payload p;
  // Parsing happens at Encode time, not here. Invalid text makes Encode fail, and MarshalJSON then
  // wraps that failure as JSONMarshal. Valid text is rewritten through writeDoc, so its key order
  // and escapes follow the writer rather than the input.
  p.encode_ = [text = std::move(jsonText)]() -> Result<std::string> {
    try {
      nlohmann::json doc = nlohmann::json::parse(text);
      std::string out;
      json::Writer w(out);
      writeDoc(w, doc);
      return out;
    } catch (const std::exception& e) {
      return FromException(e);
    }
  };
  return p;
}

Result<std::string> Payload::Encode() const {
  if (isText_) return json::Quote(text_);
  // A payload with neither text nor encoder is absent and encodes as null.
  if (!encode_) return std::string("null");
  return encode_();
}

Result<std::string> PubSubEvent::MarshalJSON() const {
  auto [data, err] = Payload.Encode();
  if (err) return marshalError(err);
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("event");
  w.String(EventName);
  w.Key("data");
  // The encoded payload is embedded as a JSON string. For example, the integer 5 gives "data":"5".
  w.String(data);
  w.EndObject();
  return out;
}

Err PubSubEvent::UnmarshalJSON(std::string_view text) {
  try {
    nlohmann::json doc = nlohmann::json::parse(text);
    // A document that is not an object, such as "[1]", is reported as an UnmarshalTypeError
    // wrapped in JSONUnmarshal.
    if (!doc.is_object()) {
      return errors::JSONUnmarshal.Wrap(
          NewPlain(text::Sprintf("json: cannot unmarshal %s into Go value of type db.PubSubEvent", doc.type_name()),
                   "UnmarshalTypeError"));
    }
    std::string name;
    std::string data;
    // Missing or null members become empty strings. A member that is not a string throws in get,
    // and the catch below turns that into JSONUnmarshal.
    if (const auto* e = json::FindMember(doc, "event"); e && !e->is_null()) name = e->get<std::string>();
    if (const auto* d = json::FindMember(doc, "data"); d && !d->is_null()) data = d->get<std::string>();
    // The event is assigned only after both members are read, so a failed decode leaves it
    // unchanged.
    EventName = std::move(name);
    Payload = db::Payload(std::move(data));
    return nullptr;
  } catch (const std::exception& e) {
    return errors::JSONUnmarshal.Wrap(FromException(e));
  }
}

Result<std::string> PubSubEvent::payloadText() const {
  // A text payload is returned raw, not quoted, so a decoded event's data text is parsed as the
  // JSON it carries.
  if (Payload.IsText()) return Payload.Text();
  return Payload.Encode();
}

Err PubSubEvent::UnmarshalPayload(nlohmann::json& target) const {
  auto [text, err] = payloadText();
  if (err) return err;
  try {
    target = nlohmann::json::parse(text);
    return nullptr;
  } catch (const std::exception& e) {
    return FromException(e);
  }
}

Err Connection::Publish(std::string_view channel, std::string_view eventName, const db::Payload& payload) const {
  PubSubEvent event{std::string(eventName), payload};
  auto [text, err] = event.MarshalJSON();
  if (err) return err;
  // The channel name and the marshalled event are passed as separate arguments. The reply is
  // discarded, and only the command's error is returned.
  auto [reply, perr] = internal::Command(*this, {"PUBLISH", channel, text});
  return perr;
}

}  // namespace tarn::db
