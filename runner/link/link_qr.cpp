/*
 * Answers a pairing request in one go: publish_mac_cards yields the card's JSON, which is encoded
 * as a QR code, and then one link service pass runs before the status text is chosen. A missing
 * context, a failed publish or a failed encoding ends the call through tool_error_content. A
 * failed pass or a failed file save does not, and affects just the wording. link_qr_tool gathers
 * the context and this Mac's info and leaves the work to link_qr.
 */
#include "runner/link/link_qr.h"

#include <fmt/format.h>

#include <iostream>

#include "base/base64.h"
#include "base/files.h"
#include "runner/link/qr.h"

namespace kibo::runner {
namespace {

// The search resumes at the index of the removal because the following text has moved down to it.
// `what` must not be empty: an empty match would never advance.
void erase_all(std::string& text, std::string_view what) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) {
    text.erase(at, what.size());
  }
}

}  // namespace

json::Value tool_error_content(std::string_view text) {
  json::Value item(json::Object{{"type", json::Value("text")}, {"text", json::Value(std::string(text))}});
  return json::Value(json::Object{{"content", json::Value(json::Array{std::move(item)})},
                                  {"isError", json::Value(true)}});
}

json::Value link_qr(const std::optional<LinkServiceContext>& context, const MacInfo& mac,
                    const LinkPassAccess& access) {
  if (!context) return tool_error_content(kLinkServiceIcloudNotReady);
  auto card = publish_mac_cards(*context, mac, open_drive_store(context->drive), std::cerr);
  if (!card) return tool_error_content("This Mac's link card couldn't be published: " + card.error());
  auto code = encode_qr(*card);
  if (!code) return tool_error_content(code.error());

  // The pass comes before the listing so that a link it accepts is already counted. An error or a
  // skipped pass reads as nothing newly accepted, and the code is still shown.
  auto pass = access.link_service_pass(*context);
  const bool just_accepted = pass && *pass && !(*pass)->acknowledged_links.empty();
  const size_t accepted = access.list_accepted_links(*context).size();

  const std::string png = render_qr_png(*code);
  const std::filesystem::path png_path = context->config_dir / kLinkQrFile;
  std::string png_line;
  // The saved copy is a convenience: the image travels in the answer, so a failed write merely
  // drops this line.
  if (files::atomic_write(png_path, png, context->platform.atomic_stage_dir())) {
    png_line = fmt::format("\nThe same code is saved at {}.", png_path.string());
  }

  std::string status;
  if (just_accepted) {
    status = "Your device's link was just accepted. Its selected Vorn capabilities are available "
             "on this Mac.";
  } else if (accepted > 0) {
    status = fmt::format(
        "This Mac already has {} accepted device link{}; scanning does not erase existing links.",
        accepted, accepted == 1 ? "" : "s");
  } else {
    status = "This Mac isn't linked yet.";
  }

  // The colour sequences are for a terminal; in a text item they would be stray characters among
  // the blocks.
  std::string blocks = render_qr_ansi(*code);
  erase_all(blocks, "\x1b[30;107m");
  erase_all(blocks, "\x1b[0m");

  const std::string text = "On your iPhone or iPad, open Vorn, tap Add Mac, and scan this code.\n" +
                           status + png_line + "\n\n" + blocks;
  json::Value image(json::Object{{"type", json::Value("image")},
                                 {"data", json::Value(base64::encode(png))},
                                 {"mimeType", json::Value("image/png")}});
  json::Value words(json::Object{{"type", json::Value("text")}, {"text", json::Value(text)}});
  return json::Value(
      json::Object{{"content", json::Value(json::Array{std::move(image), std::move(words)})}});
}

json::Value link_qr_tool(const platform::Context& context, const DriveLaneAccess& drive,
                         const LinkPassAccess& access) {
  return link_qr(icloud_device_store(context, drive), this_mac_info(context), access);
}

}  // namespace kibo::runner
