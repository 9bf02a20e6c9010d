// The two desktop-control tools: the call's arguments read, the pack chosen, and the relay's
// outcome answered as a dispatch line with the action as structured content.
#include "base/json_arguments.h"
#include "base/json_record.h"
#include "relay/relay.h"
#include "runner/mcp/tools.h"

namespace kibo::runner {

using json::Object;
using json::Value;

// Checks the tool name before it loads the claim or builds the relay, so a bad name costs nothing
// further. The caller picks the pack through with_tools; the call's arguments cannot. A failure at
// any step returns as an error, but a finished relay call is answered normally whatever its status
// says, so readers must look at the status.
BuiltinOutcome run_corvane_tool(const platform::Context& context, const Value& arguments,
                                bool with_tools) {
  const json::Arguments args(arguments);
  auto tool_text = args.required_text("tool");
  if (!tool_text) return err(std::move(tool_text).error());
  const std::string& tool = *tool_text;
  // Searching back from position 0 can match only at the start, so "x_pelk_corvane_a" is refused.
  if (tool.rfind("pelk_corvane_", 0) != 0) return err(std::string("tool must be pelk_corvane_*"));
  const Value* given = args.find("arguments");
  // Left-out arguments become an empty object, so the relay gets a value either way.
  const Value call_arguments = given != nullptr ? *given : Value(Object{});
  const bool unattended = args.flag("unattended");
  relay::VornCapabilityPack pack =
      with_tools ? relay::default_pack_with_tools() : relay::default_capability_pack({});
  auto built = relay::new_corvane_relay(context, relay::load_corvane_claim(context), std::move(pack));
  if (!built) return err(built.error().text());
  auto outcome = relay::relay_corvane_tool(*built, tool, call_arguments, unattended);
  if (!outcome) return err(outcome.error().text());
  const Value action(Object{{"kind", Value("corvane_action")},
                            {"tool", Value(outcome->tool)},
                            {"status", Value(outcome->status)},
                            {"input_digest", Value(outcome->input_digest)},
                            {"quarantine", Value(outcome->quarantine)},
                            {"structured", outcome->structured}});
  // Sorted keys make the structured content independent of the order used above.
  return Value(Object{
      {"content",
       Value(json::Array{Value(Object{
           {"type", Value("text")},
           {"text", Value("Corvane dispatch `" + tool + "` status: " + outcome->status)}})})},
      {"structuredContent", json::record::ordered(action, json::record::KeyOrder::Sorted)}});
}

}  // namespace kibo::runner
