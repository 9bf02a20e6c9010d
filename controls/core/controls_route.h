// The deep links of the `vorn-controls` URL scheme: "vorn-controls://show" and
// "vorn-controls://approval/<action id>".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kibo::controls {

struct ControlsRoute {
  enum class Kind { Show, Approval };
  Kind kind = Kind::Show;
  std::string action_id;  // for Approval
  bool operator==(const ControlsRoute&) const = default;
};

// The route of a URL, or none: the scheme in any case; no user, password, port, query or
// fragment; host "show" with no path, or host "approval" with one percent-decoded path
// component of 1 to 128 bytes made of letters, marks and digits of any script, '-' and '_'.
std::optional<ControlsRoute> parse_controls_route(std::string_view url);

}  // namespace kibo::controls
