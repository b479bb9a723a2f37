// Server addresses as the options name them, alone or in comma-separated
// lists.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/errors/result.h"

namespace tarn::db {

// A server's host and port.
struct Address {
  std::string host;
  int port = 0;
  // "HOST:PORT" ("[HOST]:PORT" for an IPv6 address).
  std::string String() const;
  bool operator==(const Address&) const = default;
};

// Reads "HOST:PORT" (split at the last colon), "[V6]:PORT" or a bare HOST
// (which takes `defaultPort`); "error.argument.invalid" with `what`
// otherwise.
Result<Address> ParseAddress(std::string_view text, std::string_view what, int defaultPort = 6379);
// A comma-separated list of addresses; at least one.
Result<std::vector<Address>> ParseAddresses(std::string_view list, std::string_view what);
// Every address of every item, each a comma-separated list, in order; no
// item gives no address.
Result<std::vector<Address>> ParseAddressLists(const std::vector<std::string>& items, std::string_view what);

}  // namespace tarn::db
