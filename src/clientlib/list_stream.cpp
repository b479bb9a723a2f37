#include "clientlib/client.h"
#include "core/http/gzip.h"
#include "core/types/size.h"

namespace tarn::tarnclient {

namespace {

// What the list readers of {"data":[...]} answers make of failures, as
// detail::ReadDataList does.
Err unmarshalFailure(Err e) {
  return errors::JSONUnmarshal.Wrap(std::move(e));
}

// The handlers of a {"data":[...]} answer whose elements `read` reads into
// a T given to `each`; null elements are skipped. `own` receives the
// failures of `each`, which are not the answer's.
template <typename T, typename Read>
json::ArrayStream::Handlers dataList(std::string_view record, Read read, const std::function<Err(T&)>& each,
                                     const std::function<void()>& restart, Err& own) {
  return {
      .element = [read, &each, &own](const json::Value& v) -> Err {
        if (v.IsNull()) return nullptr;
        T item;
        if (Err e = read(item, v)) return e;
        own = each(item);
        return own;
      },
      .restart = restart,
      .wrongKind = [record = std::string(record)](const json::Value& v,
                                                  std::string_view field) { return json::TypeError(v, field, record); },
      .member = nullptr,
      .wants = nullptr,
  };
}

}  // namespace

Err Client::streamList(std::string_view ref, json::ArrayStream& list, const Err& own,
                       const std::function<Err(Err)>& wrap) const {
  auto url = URL(ref);
  if (url.err) return url.err;
  http::Request r = request(url.value);
  r.method = "GET";
  // The answer limit bounds the list's text, as it bounds a whole answer.
  const uint64_t limit = r.maxAnswerSize > 0 ? r.maxAnswerSize : http::AnswerLimit();
  r.inflateSink = true;
  r.sink = [&](std::string_view chunk) -> Err {
    if (chunk.size() > limit - std::min(limit, list.Offset())) return http::TooLarge.With(FormatSize(limit));
    Err e = list.Feed(chunk);
    return e && e != own ? wrap(e) : e;
  };
  r.restart = [&list] { list.Reset(); };
  auto res = http::Send(r);
  if (res.err) return errorFromResponse(res.err, &res.value);
  if (Err e = list.Finish()) return e != own ? wrap(e) : e;
  return nullptr;
}

Err Client::StreamTenants(const std::function<Err(Tenant&)>& each, const std::function<void()>& restart) const {
  Err own;
  json::ArrayStream list(
      "data", dataList<Tenant>(
                  "tenantsBody", [](Tenant& t, const json::Value& v) { return t.ReadJSON(v); }, each, restart, own));
  return streamList("tenants", list, own, unmarshalFailure);
}

Err Client::StreamStorages(const std::function<Err(storage::Storage&)>& each,
                           const std::function<void()>& restart) const {
  Err own;
  json::ArrayStream list(
      "data", dataList<storage::Storage>(
                  "storagesBody", [](storage::Storage& s, const json::Value& v) { return s.UnmarshalJSON(v.Raw()); },
                  each, restart, own));
  return streamList("storages", list, own, unmarshalFailure);
}

Err Client::StreamNotifierDestinations(const std::function<Err(const notifier::EmitterPtr&)>& each,
                                       const std::function<void()>& restart) const {
  // A bare list, read as notifier::UnmarshalEmitters reads it: every
  // element a destination (null is refused by the reader), failures as
  // they are.
  Err own;
  json::ArrayStream list("",
                         {
                             .element = [&](const json::Value& v) -> Err {
                               auto [d, err] = notifier::UnmarshalEmitter(v.Raw());
                               if (err) return err;
                               own = each(d);
                               return own;
                             },
                             .restart = restart,
                             .wrongKind = [](const json::Value& v,
                                             std::string_view) { return json::TypeError(v, {}, "[]json.RawMessage"); },
                             .member = nullptr,
                             .wants = nullptr,
                         });
  return streamList("notifier/emitters", list, own, [](Err e) { return e; });
}

}  // namespace tarn::tarnclient
