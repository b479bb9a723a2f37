/*
 * Parses server addresses from option text into host and port values, and formats them back.
 * ParseAddresses cuts a comma-separated list, trims each item and hands it to ParseAddress;
 * ParseAddressLists joins the results of several such lists in order. Every parse failure is
 * ArgumentInvalid carrying `what` and the text that failed.
 */
#include "db/address.h"

#include <charconv>

#include "core/text/ascii.h"
#include "core/text/format.h"

namespace tarn::db {

std::string Address::String() const {
  // A host that contains a colon is bracketed so that the port's colon stays unambiguous: host
  // "::1" with port 6380 gives "[::1]:6380".
  if (host.find(':') != std::string::npos) return text::Sprintf("[%s]:%d", host, port);
  return text::Sprintf("%s:%d", host, port);
}

Result<Address> ParseAddress(std::string_view text, std::string_view what, int defaultPort) {
  auto invalid = [&] { return errors::ArgumentInvalid.With(std::string(what), std::string(text)); };
  std::string_view host = text;
  std::string_view port;
  // Bracketed form: the host lies between the brackets, and after "]" comes either nothing (the
  // default port) or ":" and a non-empty port, so "[::1]" takes `defaultPort` and "[::1]x" fails.
  if (text.starts_with("[")) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return invalid();
    host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return invalid();
      port = rest.substr(1);
      if (port.empty()) return invalid();
    }
  } else if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
    // The last colon splits; an IPv6 address needs its brackets.
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (port.empty()) return invalid();
  }
  Address a{std::string(host), defaultPort};
  if (!port.empty()) {
    // The whole port text must be digits that fit in an int: "63a" stops at "a" and fails, while
    // "-1" parses and is refused by the range check below.
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), a.port);
    if (ec != std::errc() || end != port.data() + port.size()) return invalid();
  }
  // The range check also covers `defaultPort`, and "[]" or ":6379" fail here because the host is
  // empty.
  if (a.host.empty() || a.port <= 0 || a.port > 65535) return invalid();
  return a;
}

Result<std::vector<Address>> ParseAddresses(std::string_view list, std::string_view what) {
  std::vector<Address> out;
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string_view item = ascii::TrimSpace(list.substr(0, comma));
    auto [a, err] = ParseAddress(item, what);
    if (err) return err;
    out.push_back(std::move(a));
    // A trailing comma ends the loop with nothing left, while an empty or blank item in the middle
    // fails in ParseAddress.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  // Only reached when the input is empty.
  if (out.empty()) return errors::ArgumentInvalid.With(std::string(what), std::string(list));
  return out;
}

// Unlike ParseAddresses, an empty `items` gives an empty result rather than an error; the first
// item that fails ends the call with its error.
Result<std::vector<Address>> ParseAddressLists(const std::vector<std::string>& items, std::string_view what) {
  std::vector<Address> out;
  for (const auto& item : items) {
    auto [list, err] = ParseAddresses(item, what);
    if (err) return err;
    out.insert(out.end(), list.begin(), list.end());
  }
  return out;
}

}  // namespace tarn::db
