#include "clientlib/client.h"

namespace tarn::tarnclient {

Result<std::optional<Commander>> Client::GetDefaultCommander() const {
  auto res = call("commander", "GET", nullptr, Logger);
  if (res.err) return res.err;
  Commander c;
  if (Err e = c.UnmarshalJSON(res.value.Data)) return errors::JSONUnmarshal.Wrap(e);
  return std::optional<Commander>(std::move(c));
}

Err Client::SetDefaultCommander(const Commander* commander) const {
  if (!commander) return nullptr;
  return call("commander", "", http::JSONPayload(*commander), Logger).err;
}

}  // namespace tarn::tarnclient
