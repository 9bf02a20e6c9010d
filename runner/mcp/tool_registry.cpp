// The tool table of an MCP session: every tool's definition, word for word, and its route.
#include <algorithm>
#include <string>
#include <utility>

#include "base/json.h"
#include "base/json_record_writer.h"
#include "base/required.h"
#include "core/quib/quib.h"
#include "core/reasoning/controls.h"
#include "core/repo_tools/dispatch.h"
#include "core/settings/settings.h"
#include "runner/cli/config.h"
#include "runner/mcp/server.h"

namespace kibo::runner {

namespace {

using json::Array;
using json::Object;
using json::Value;

// {"type": type} with a description when one is given.
Value prop(std::string_view type, std::string_view description = {}) {
  Object p{{"type", Value(type)}};
  if (!description.empty()) p.set("description", Value(description));
  return Value(std::move(p));
}

// Schema for a list of strings. It sets no minimum length, so an empty list still fits the schema,
// and the description key is left out when the text is empty.
Value string_array(std::string_view description = {}) {
  Object p{{"type", Value("array")}, {"items", Value(Object{{"type", Value("string")}})}};
  if (!description.empty()) p.set("description", Value(description));
  return Value(std::move(p));
}

// Turns a literal list into a JSON array of strings in the order given. The result serves both as
// a `required` list and as an `enum` list.
Value strings(std::initializer_list<std::string_view> items) {
  Array a;
  for (std::string_view s : items) a.emplace_back(s);
  return Value(std::move(a));
}

// An object schema with the properties given, `required` when not empty, and
// `additionalProperties` false when closed.
Value object_schema(Object properties, std::initializer_list<std::string_view> required,
                    bool closed = false) {
  // `properties` is written even when it is empty, so a tool without arguments still shows an
  // object schema with an empty property map.
  Object s{{"type", Value("object")}, {"properties", Value(std::move(properties))}};
  // With no required names the key is absent rather than an empty array.
  if (required.size() > 0) s.set("required", strings(required));
  if (closed) s.set("additionalProperties", Value(false));
  // Sorting last, after the optional keys are in, makes the key order independent of the order in
  // which callers list their properties. A key added after this point would need another sort.
  s.sort_keys_recursive();
  return Value(std::move(s));
}

// Copies the two views into strings owned by the definition and takes over the schema, so the
// result does not depend on the lifetime of the text passed in.
ToolDefinition tool(std::string_view name, std::string_view description, Value schema) {
  return ToolDefinition{std::string(name), std::string(description), std::move(schema)};
}

// Attached by repository_capability to the `repository_root` property of capabilities 8 to 10. The
// property is never added to `required`, so this text is what tells the client when it has to be
// sent.
constexpr std::string_view kRepositoryRootDescription =
    "Canonical path of an existing connected repository; selects that grant and never grants "
    "access. Required when the existing review/path cannot identify one repository "
    "unambiguously.";

// Replaces the description that comes with the repository tool for capabilities 9 and 10; 7 and 8
// keep their own text.
constexpr std::string_view kRepositoryActionDescription =
    "Execute this exact repository action under the selected tool grant and an explicitly "
    "authorized repository. allow_in_repository runs without another prompt; ask_each_time "
    "waits for owner approval on Mac, iPhone or iPad. Unknown repositories need normal access "
    "setup in Vorn Controls. Keep the exact reviewed diff or allowlisted test plan; no "
    "arbitrary shell.";

// Builds the MCP definition of a repository tool from the function-style definition in core: the
// name comes from the capability id, the description and schema from the `function` object.
// Returns nullopt when there is no string description, and the registry then leaves the tool out.
// The index must be 7 to 10, which the switch in capability_tool_definition ensures.
std::optional<ToolDefinition> repository_capability(size_t index) {
  // Capability 7 is repository tool 0, so 10 becomes 3. The subtraction is unsigned: an index
  // below 7 would wrap to a huge number instead of going negative.
  const auto repo = static_cast<core::RepoTool>(index - 7);
  const Value definition = core::repository_tool_definitions(repo);
  // These pointers look into `definition`, which has to stay alive until the texts and the schema
  // have been copied out.
  const Value* function = definition.find("function");
  const Value* description = function ? function->find("description") : nullptr;
  // This test also covers a missing `function`, since `description` is null in that case. That is
  // why `function` can be dereferenced below without a check of its own.
  if (description == nullptr || !description->is_string()) return std::nullopt;
  ToolDefinition out;
  out.name = std::string(core::capability_id(static_cast<core::Capability>(index)));
  out.description = index >= 9 ? std::string(kRepositoryActionDescription)
                               : description->as_string();
  const Value* parameters = function->find("parameters");
  // A missing `parameters` leaves a default Value here. For index 7 it goes out as it is; for 8
  // and above the next block turns a non-object into an object first.
  out.input_schema = parameters ? *parameters : Value();
  // Capabilities 8, 9 and 10 accept a `repository_root` argument; 7 keeps the schema from core
  // unchanged.
  if (index >= 8) {
    // as_object below needs an object, so another kind of value is replaced by an empty one before
    // the reference is taken.
    if (!out.input_schema.is_object()) out.input_schema = Value(Object{});
    Object& schema = out.input_schema.as_object();
    Value* properties = schema.find("properties");
    if (properties == nullptr || !properties->is_object()) {
      schema.set("properties", Value(Object{}));
      // Looked up again because the old pointer was null or pointed to the value just replaced.
      // Using it without this step would write the new property to the wrong place or through
      // null.
      properties = schema.find("properties");
    }
    properties->as_object().set("repository_root",
                                prop("string", kRepositoryRootDescription));
    // The added property lands outside the sorted order, so the schema is sorted again to match
    // those made by object_schema.
    schema.sort_keys_recursive();
  }
  return out;
}

}  // namespace

// Maps the numeric value of a core::Capability to its tool definition. Indices 0 to 6 are written
// out here, 7 to 10 come from repository_capability, and 12 and 13 have fixed names. Other values,
// 11 among them, give nullopt, which tool_registry treats as "no tool to list". The case numbers
// must stay in step with the enum, because tool_registry casts granted capabilities straight to
// this index and stores it in the route.
std::optional<ToolDefinition> capability_tool_definition(size_t index) {
  switch (index) {
    case 0:
      return tool("t1",
                  "Structure the inquiry around a claim or decision: its falsifiability contract, "
                  "the checks that would settle it, and the engine's generic support and "
                  "challenge (labeled as the template floor). It does not judge whether the "
                  "claim is true: use the truth-table and entailment tools for formal claims and "
                  "sources for factual ones.",
                  object_schema({{"claim", prop("string", "The claim to analyze")},
                                 {"context", prop("string", "Optional context")}},
                                {"claim"}));
    case 1:
      return tool("t2",
                  "Decide exactly whether a propositional formula is a tautology, a "
                  "contradiction, or contingent: by its full truth table up to 16 atoms, by a "
                  "complete SAT solver beyond. Call it before answering any such question "
                  "instead of working it out by hand; the result is exact, so let it stand. "
                  "Syntax: atoms are identifiers (P, rain, ada_k); ~ or ! (not), & (and), | "
                  "(or), -> (implies), <-> (iff), parentheses; at most 256 distinct atoms. It "
                  "reports the classification, not a satisfying assignment.",
                  object_schema({{"formula", prop("string",
                                                  "A propositional formula, e.g. 'P -> (Q | "
                                                  "~R)'.")}},
                                {"formula"}));
    case 2:
      return tool(
          "t3",
          "Decide exactly whether a conclusion follows from premises (valid or invalid), with a "
          "counterexample row when it does not. Call it before answering any entailment or "
          "'does this follow' question instead of reasoning by hand; the result is exact, so "
          "let it stand. Same syntax as the truth-table tool (~ or !, &, |, ->, <->), at most "
          "256 atoms in all. Logic puzzles (knights and knaves, who is lying): one atom per "
          "person, true meaning truthful; a statement S made by person X becomes the premise "
          "'X <-> (S)'. Then, in the same turn, call this once per person with that person's "
          "atom as the conclusion: valid means that person must be truthful; if invalid, call "
          "again with the atom negated to see whether they must be lying.",
          object_schema(
              {{"premises",
                string_array("One propositional formula per premise, e.g. ['P -> Q', 'P'].")},
               {"conclusion", prop("string", "The conclusion formula, e.g. 'Q'.")}},
              {"premises", "conclusion"}));
    // The braces give `confidence` its own scope; without them the later case labels would jump
    // past its initialization, which C++ rejects.
    case 3: {
      // The range 0 to 1 is announced to the client through the schema. Nothing in this function
      // checks a value, so the tool's handler cannot take the range for granted from here.
      Object confidence{{"type", Value("number")}, {"minimum", Value(0.0)},
                        {"maximum", Value(1.0)}};
      return tool("t4",
                  "Create a timestamped receipt from supplied evidence and caller-asserted "
                  "confidence. Attempts Ed25519/JCS signing and explicitly reports UNSIGNED if "
                  "signing fails; this is not confidence calibration or fact verification.",
                  object_schema({{"claim", prop("string")},
                                 {"evidence", string_array()},
                                 {"confidence", Value(std::move(confidence))}},
                                {"claim", "evidence", "confidence"}));
    }
    // `confidence_delta` is optional and, unlike the confidence of t4, carries no bounds, so the
    // schema admits negative changes as well.
    case 4:
      return tool("t5",
                  "Return an amendment node referring to the supplied numeric parent receipt ID. "
                  "Does not retrieve or verify that parent, persist a chain, or update an "
                  "existing receipt. Reports actual signing status.",
                  object_schema({{"receipt_id", prop("string")},
                                 {"entry", prop("string")},
                                 {"confidence_delta", prop("number")}},
                                {"receipt_id", "entry"}));
    case 5:
      return tool("t6",
                  "Stress-test a plan: the risks its own wording signals, matched against a "
                  "curated failure catalog and naming the words that matched, each with its "
                  "mechanism and mitigations, plus a generic critique labeled as such. "
                  "Keyword-matched, not a full review.",
                  object_schema({{"plan", prop("string", "The plan or claim to attack")},
                                 {"constraints", string_array()}},
                                {"plan"}));
    case 6:
      return tool("t7",
                  "Conduct a premortem analysis: imagine the project has failed and identify "
                  "the most likely causes.",
                  object_schema({{"project", prop("string", "Project or plan description")},
                                 {"timeline", prop("string", "Expected timeline")}},
                                {"project"}));
    // The four repository tools share one builder, which tells them apart by index. This is the
    // one branch that can return nullopt for an index with a case label.
    case 7:
    case 8:
    case 9:
    case 10:
      return repository_capability(index);
    case 12:
      return tool("corvane_relay",
                  "Dispatch a pelk_corvane_* tool via BYO Corvane claim (Quillmar Tallox for "
                  "Mac).",
                  object_schema({{"tool", prop("string", "e.g. pelk_corvane_status")},
                                 {"arguments", prop("object")},
                                 {"unattended", prop("boolean")}},
                                {"tool"}));
    case 13:
      return tool("corvane_vorn", "Dispatch Corvane with VornCapabilityPack modifiers attached.",
                  object_schema({{"tool", prop("string")},
                                 {"arguments", prop("object")},
                                 {"unattended", prop("boolean")}},
                                {"tool"}));
    // Reached for 11 and for values above 13. Returning nullopt rather than failing lets the
    // registry walk a grant list that holds capabilities without a tool here.
    default:
      return std::nullopt;
  }
}

namespace {

// Default text for the `mission_id` property of the status, result and resume tools; mission_redo
// passes its own wording.
constexpr std::string_view kMissionIdDescription = "The id returned by mission_submit";

// The schema properties of the built-in controls, as mission_submit offers them.
Object control_properties() {
  // Translates each usable control into a JSON Schema property under the control's id. A control
  // drops out for one of three reasons: it is a secret, it is tied to a condition a mission cannot
  // express, or its kind has no translation below. Adding a new control kind therefore needs a
  // branch here before mission_submit offers it.
  Object map;
  for (const core::Control& control : core::bundled_controls().controls) {
    // Secrets are dropped first, so no mission argument ever asks for one.
    if (control.kind == "secret") continue;
    bool excluded = false;
    // A control without `applies_to` has no restriction and is kept.
    if (control.applies_to) {
      // Works on a copy, since the controls are read through a const reference and must stay as
      // they are.
      std::vector<core::AppliesToEntry> entries = *control.applies_to;
      std::stable_sort(entries.begin(), entries.end(),
                       [](const auto& a, const auto& b) { return a.key < b.key; });
      for (const auto& entry : entries) {
        bool any = false;
        for (const auto& v : entry.values) any = any || v == "*";
        // A "*" among the values means the entry restricts nothing, whatever its key is.
        if (any) continue;
        // Restrictions by project type, phase or provider are accepted and the control is still
        // offered. For example, an entry with key "phase" and one listed value keeps the control,
        // while an entry with a different key and no "*" removes it. One such entry is enough,
        // even if the other entries would pass.
        if (entry.key != "projectType" && entry.key != "phase" && entry.key != "provider") {
          excluded = true;
        }
      }
    }
    if (excluded) continue;
    Object p;
    // Shared by the slider and int branches. Each limit is set on its own, so a control with only
    // a minimum gets no `maximum`.
    const auto bounds = [&](Object& o) {
      if (control.min) o.set("minimum", Value(*control.min));
      if (control.max) o.set("maximum", Value(*control.max));
    };
    if (control.kind == "enum") {
      p = Object{{"type", Value("string")}, {"enum", json::record::text_list(control.values)}};
    } else if (control.kind == "multiEnum") {
      // The list of allowed values sits on the items, not on the array: a client may send several
      // of them, and each one has to come from the list.
      p = Object{{"type", Value("array")},
                 {"items", Value(Object{{"type", Value("string")},
                                        {"enum", json::record::text_list(control.values)}})}};
    } else if (control.kind == "toggle") {
      p = Object{{"type", Value("boolean")}};
    } else if (control.kind == "slider") {
      p = Object{{"type", Value("number")}};
      bounds(p);
    } else if (control.kind == "int") {
      p = Object{{"type", Value("integer")}};
      bounds(p);
    } else if (control.kind == "text") {
      p = Object{{"type", Value("string")}};
    } else if (control.kind == "keyvalue") {
      // Free-form keys are allowed, but `additionalProperties` holds their values to strings.
      p = Object{{"type", Value("object")},
                 {"additionalProperties", Value(Object{{"type", Value("string")}})}};
    } else {
      // An unknown kind is left out rather than offered with a guessed type. The `continue` also
      // skips the description and default below, so no half-built property is added.
      continue;
    }
    p.set("description", Value(control.label));
    // The default is copied as stored, without a check against the type or limits set above; a
    // control without one gets no `default` key.
    if (control.default_value) p.set("default", *control.default_value);
    map.set(control.id, Value(std::move(p)));
  }
  return map;
}

Value mission_id_property(std::string_view description = kMissionIdDescription) {
  return prop("string", description);
}

// The description is a parameter while the four modes are fixed here, so a new mode has to be
// added to this list before a client can see it in the schema.
Value mission_mode_property(std::string_view description) {
  Object p{{"type", Value("string")},
           {"enum", strings({"balanced", "operational", "adversarial", "full"})},
           {"description", Value(description)}};
  return Value(std::move(p));
}

}  // namespace

// Builds the mission tools in a fixed order: submit, status, result, resume, redo. The position
// matters, because tool_registry stores it as the index of the Mission route: submit is 0 and redo
// is 4. Inserting or moving an entry changes the route of those after it, so the code that reads
// the index has to change with it.
std::vector<ToolDefinition> mission_tool_definitions() {
  std::vector<ToolDefinition> out;
  // The fixed properties come first; apply_change_set and the control properties are added before
  // object_schema sorts the whole map. The links between fields, such as repo_root needing
  // project_type "coding", stand only in the descriptions, so the schema alone does not enforce
  // them.
  Object submit{
      {"topic", prop("string", "The research question / task to run")},
      {"context", prop("string", "Optional supporting context")},
      {"project_type",
       Value(Object{{"type", Value("string")},
                    {"enum", strings({"research", "coding"})},
                    {"description",
                     Value("Mission binding. coding defaults to strict execution because "
                           "degraded/floored runs must not masquerade as code work.")}})},
      {"provider",
       prop("string", "Provider SELECTION only, e.g. anthropic / openai / deepseek (never a key)")},
      {"model", prop("string", "Model SELECTION only, e.g. claude-… / gpt-… (never a key)")},
      {"strict", prop("boolean",
                      "If true, any model fallback is an error. Defaults true for coding, false "
                      "for research.")},
      {"repo_root",
       prop("string",
            "ABSOLUTE path to the git repo this coding mission works in. Requires project_type "
            "'coding' (passing it on a research mission is an error). TRUST MODEL: the paired "
            "desktop runner executes the repo's own sanctioned build/test gates INSIDE this "
            "directory — which means the repo's own code (build.rs, test targets, npm scripts) "
            "runs on the owner's Mac. The path is bound into the mission's canonical signing "
            "bytes and the envelope is runner-signed, so it cannot be swapped in transit. Only "
            "name a git repo the owner's runner may touch.")},
      {"repo_branch",
       prop("string",
            "Optional branch name recorded with the repo identity (also covered by the "
            "signature). Does NOT check out anything by itself.")},
  };
  Object change_set{
      {"type", Value("boolean")},
      {"default", Value(false)},
      {"description",
       Value("Opt in to the FULL coding loop: the runner applies the mission's unified diff "
             "INSIDE repo_root and then runs the repo's sanctioned build/test gates. Requires "
             "project_type 'coding' + repo_root. DEFAULT FALSE, and false means the mission only "
             "reports — it writes nothing. This is the write authority, distinct from merely "
             "naming a repo: with it the runner modifies files the owner has checked out. The "
             "device-link grant must still grant diff_apply (t10) and test_run (t11); this flag "
             "records the mission author's consent inside the signed payload, so a courier "
             "cannot add it in transit. Uncommitted work in repo_root is at risk — point "
             "missions at a clean tree or a scratch clone.")}};
  submit.set("apply_change_set", Value(std::move(change_set)));
  // Controls are merged after the fixed properties, so a control whose id equals one of those
  // names would take its place. The map returned by the call lives until the loop ends, which
  // keeps the bindings valid.
  for (auto& [id, property] : control_properties()) {
    // The fixed property `project_type` already covers this choice; offering both spellings would
    // give the client two places to set it.
    if (id == "projectType") continue;
    submit.set(id, property);
  }
  // Only `topic` is required. Everything else, including provider and model, may be missing, so
  // the handler has to settle the defaults.
  out.push_back(tool(
      "mission_submit",
      "Launch a REAL model-backed research mission on this paired desktop runner, using the "
      "runner's own synced BYOK key. Returns a mission_id immediately; the mission runs in the "
      "background. Duration depends on depth: a shallow/`balanced` mission can finish in tens "
      "of seconds, but a deep `full`/`adversarial` mission legitimately takes 25-35 minutes — "
      "that is normal, not stuck. Poll mission_status / mission_result with the id rather than "
      "assuming a fixed latency; only reach for mission_resume if a mission is still 'running' "
      "well past 35 minutes. This is the model-backed path — unlike t1–t11, which are "
      "deterministic, on-device reasoning primitives. No API key is ever passed here; only the "
      "provider/model selection.",
      object_schema(std::move(submit), {"topic"})));
  out.push_back(tool("mission_status",
                     "Check a mission's state by mission_id: queued | running | complete | "
                     "failed | unknown.",
                     object_schema({{"mission_id", mission_id_property()}}, {"mission_id"})));
  out.push_back(tool("mission_result",
                     "Fetch a completed mission's dossier by mission_id. The result's `engine` "
                     "field labels how it ran, but `agent_verdict` is authoritative: MODEL_OK may "
                     "be summarized; DEGRADED or FLOOR must be disclosed and re-run/probed "
                     "instead of presented as finished research.",
                     object_schema({{"mission_id", mission_id_property()}}, {"mission_id"})));
  // `force` is optional and its default of false stands only in the text, not as a schema
  // `default`.
  out.push_back(tool(
      "mission_resume",
      "Resume a long-running mission that appears stuck. A real mission takes 25–35 minutes; if "
      "the desktop drainer was interrupted (sleep, restart, IDE closed) the mission can sit in "
      "'running' with no result. mission_resume re-queues a presumed-dropped mission so a live "
      "runner re-claims it. Safe: it only re-queues a mission that has been running past the "
      "drop threshold, or when force=true. Check mission_status first.",
      object_schema({{"mission_id", mission_id_property()},
                     {"force", prop("boolean",
                                    "Re-queue even if not yet past the drop threshold — use "
                                    "when you know the runner was interrupted (default "
                                    "false)")}},
                    {"mission_id"})));
  out.push_back(tool(
      "mission_redo",
      "Re-run a mission from its original spec — for a result that ran the wrong phase/mode, a "
      "failed mission, or one you want re-done with different depth or provider. Returns a NEW "
      "mission_id; the original is left untouched. Optionally override mode / provider / "
      "model; omitted fields reuse the original.",
      object_schema(
          {{"mission_id", mission_id_property("The id of the mission to re-run")},
           {"mode", mission_mode_property("Override the reasoning depth (optional)")},
           {"provider",
            prop("string", "Override the provider SELECTION only (optional, never a key)")},
           {"model", prop("string", "Override the model SELECTION only (optional, never a key)")}},
          {"mission_id"})));
  return out;
}

namespace {

// Registers a tool under its own name. An entry with the same name is replaced, so the last
// registration wins and the order of the steps in tool_registry counts. Callers that must not
// replace a tool check for the name first, as the loop over granted capabilities does.
void put(McpServer& server, ToolDefinition definition, ToolRoute route) {
  // The name is copied before `definition` is moved into the entry; taking it from the definition
  // inside the call could read a string already moved away.
  std::string name = definition.name;
  server.tools.insert_or_assign(std::move(name),
                                ToolEntry{std::move(definition), std::move(route)});
}

// The index has meaning for Capability and Mission routes, and the method for OwnerMethod routes;
// the other kinds leave both at their defaults.
ToolRoute route_of(ToolRoute::Kind kind, size_t index = 0, std::string method = {}) {
  return ToolRoute{kind, index, std::move(method)};
}

}  // namespace

// Assembles the server of one session: handlers first, then the tool table in numbered steps. The
// capability, mission and built-in tools are listed whatever was granted; `granted` only adds to
// them. So a tool in the table is no proof of a grant, and that has to be settled when the tool is
// called.
McpServer tool_registry(const ServerContext& server_context, const RegistrySources& sources,
                        ToolHandlers handlers, OwnerCall owner_call) {
  using K = ToolRoute::Kind;
  McpServer server;
  server.handlers = std::move(handlers);
  server.owner_call = required(std::move(owner_call));
  // 1. The capability tools t1 to t11.
  for (size_t i = 0; i <= 10; ++i) {
    // The route keeps the capability index, not a position in the table, so a definition that is
    // missing here does not shift the others.
    if (auto d = capability_tool_definition(i)) put(server, std::move(*d), route_of(K::Capability, i));
  }
  // 2. The mission tools.
  const auto missions = mission_tool_definitions();
  // `i` must be the position in the vector from mission_tool_definitions, since the Mission route
  // carries nothing else to tell the five tools apart.
  for (size_t i = 0; i < missions.size(); ++i) put(server, missions[i], route_of(K::Mission, i));
  // 3. Granted capabilities add tools but never replace one.
  for (core::Capability c : server_context.granted) {
    // The mission tools are already in the table from step 2 and have no single capability
    // definition to add.
    if (c == core::Capability::MissionRun) continue;
    const size_t index = static_cast<size_t>(c);
    auto d = capability_tool_definition(index);
    // Capabilities 0 to 10 were handled in step 1, so a grant for 8 finds its name taken and is
    // skipped, while a grant for 12 adds corvane_relay. The check also makes a capability granted
    // twice harmless.
    if (!d || server.tools.contains(d->name)) continue;
    put(server, std::move(*d), route_of(K::Capability, index));
  }
  // 4-6.
  put(server,
      tool("runner_status",
           "Report this paired desktop runner's key health WITHOUT running a mission — always "
           "available. Call this FIRST from a fresh session to learn whether the runner is "
           "keyed: it returns the runner version, the watch_dir + key_dir, and per-provider key "
           "health (is a sealed capsule present? is there a KIBO_<PROVIDER>_API_KEY env "
           "fallback?) plus model-route health (model_route: the catalog-resolved model id + "
           "catalog timestamp — usable means the key works AND a model exists today), plus a "
           "usable_key_count and one-line advice. BYOK-safe: only booleans + human reasons, "
           "never any key material.",
           object_schema({}, {})),
      route_of(K::RunnerStatus));
  // The provider `enum` is filled from the sources at build time, so a provider added later shows
  // up only when a new registry is built.
  put(server,
      tool("probe_completion",
           "Cheap live preflight for a provider/model route: performs one JSON-shaped completion "
           "using the same key resolution as missions (sealed capsule first, "
           "KIBO_<PROVIDER>_API_KEY env fallback second). Returns "
           "ok/http_ok/parse_ok/key_source/error_class/duration_ms/advice. Call after "
           "runner_status when a prior mission looked degraded or before a full mission with a "
           "new model id.",
           object_schema(
               {{"provider",
                 Value(Object{{"type", Value("string")},
                              {"enum", json::record::text_list(sources.provider_ids)},
                              {"description", Value("Provider to probe (the built-in catalog "
                                                    "and any provider added on this Mac)")}})},
                {"model",
                 prop("string",
                      "Optional model id — honored when the provider's live model list carries "
                      "it (a vanished id is replaced by discovery's choice and the resolution "
                      "says so); omitted ⇒ discovery chooses the newest chat-capable model the "
                      "provider lists")}},
               {"provider"})),
      route_of(K::CompletionProbe));
  // `apply_heals` is optional, and its allowed ids come from the sources, so the list can differ
  // between callers without a change here.
  put(server,
      tool("runner_doctor",
           "Diagnose this paired desktop runner: pairing state, worker heartbeat, capsule-sync "
           "health, watch-folder config, per-provider key usability, vorn:// scheme "
           "registration (checked on macOS and Linux; a documented exclusion on Windows), and "
           "the platform seam matrix for this OS including whether the service unit is "
           "installed. ALWAYS available — like runner_status. Diagnosis is read-only. Pass "
           "apply_heals to additionally invoke specific heals "
           "(request_icloud_materialization, courier_retry, relaunch_watch_worker, "
           "restart_runner_service). Heals not implemented on this platform are reported as "
           "skipped, never refused. BYOK-safe: never any key/token material.",
           object_schema(
               {{"apply_heals",
                 Value(Object{
                     {"type", Value("array")},
                     {"items",
                      Value(Object{{"type", Value("string")},
                                   {"enum", json::record::text_list(sources.heal_ids)}})},
                     {"description",
                      Value("Heal ids to invoke THIS call, in addition to computing the "
                            "read-only diagnosis. Omit for diagnosis-only.")}})}},
               {})),
      route_of(K::RunnerDoctor));
  // 7. The decision tools. A definition without parameters still gets an object schema:
  // clients refuse a whole list in which one tool's inputSchema is null.
  if (const Array* decisions = sources.decision_tools.get_array()) {
    // When decision_tools is not an array, this step adds nothing and the rest of the table is
    // still built.
    for (const Value& element : *decisions) {
      const Value* name = element.find("name");
      const Value* description = element.find("description");
      const Value* parameters = element.find("parameters");
      ToolDefinition d;
      d.name = name && name->is_string() ? name->as_string() : std::string();
      // A missing description, or one that is not a string, becomes an empty string; the tool is
      // still listed.
      d.description =
          description && description->is_string() ? description->as_string() : std::string();
      d.input_schema = parameters != nullptr && !parameters->is_null()
                           ? *parameters
                           : Value(Object{{"type", Value("object")}});
      // All decision tools share one route kind without an index, so the route alone does not say
      // which of them was called.
      put(server, std::move(d), route_of(K::Decision));
    }
  }
  // 8-10.
  put(server,
      tool("settings",
           "Use action controls for the native repository permissions and approval screen. Read "
           "and change Quillmar Tallox for Mac settings: providers (built in: OpenAI, Anthropic, "
           "DeepSeek, OpenRouter, xAI Grok, Gemini; add any OpenAI-compatible or "
           "Anthropic-style endpoint), the provider fallback order, default models, the AI apps "
           "`kibo-mcp register` knows, and the mission folder. Actions: list (every setting "
           "with its meaning, value and source), get {key}, set {key, value}, staged, discard "
           "{id}. Changes to where provider keys are sent or which files are written are only "
           "staged: tell the user to run the returned `kibo-mcp config apply <id>` in "
           "Terminal, where they confirm it. Settings never hold API keys; keys are added with "
           "`kibo-mcp key add <provider>` or from Vorn on the iPhone.",
           object_schema({{"action", Value(Object{{"type", Value("string")},
                                                  {"enum", strings({"list", "get", "set",
                                                                    "set_key", "staged",
                                                                    "discard", "controls"})}})},
                          {"key", prop("string")},
                          {"provider", prop("string")},
                          {"value", Value(Object{})},
                          {"id", prop("string")}},
                         {"action"}, true)),
      route_of(K::Settings));
  // The closed schema without properties announces that this tool takes no arguments at all.
  put(server,
      tool("link_qr",
           "Show the QR code that links this Mac to Vorn on the user's iPhone or iPad. Show the "
           "image (or the text QR) to the user and tell them: open Vorn on the iPhone, tap Add "
           "Mac, scan the code. The link enables the customer's selected tools and mission "
           "capability; repository write/test access is selected separately in Vorn Controls. "
           "Always available, including before the Mac is linked. Also accepts a link the phone "
           "already made. Never contains key material.",
           object_schema({}, {}, true)),
      route_of(K::LinkQr));
  // The route carries the owner's method name, which is not the tool name:
  // `repository_action_status` goes to "action_status". Renaming the tool must leave that string
  // alone.
  put(server,
      tool("repository_action_status",
           "Read the actual state and receipt of a repository action; pending is not success.",
           object_schema({{"action_id", prop("string")}}, {"action_id"}, true)),
      route_of(K::OwnerMethod, 0, "action_status"));
  // Here the owner's method is "cancel_action", with the words in the other order than in the
  // status method.
  put(server,
      tool("repository_action_cancel",
           "Cancel a repository action without granting any permission. A completed mutation "
           "is not silently undone.",
           object_schema({{"action_id", prop("string")}}, {"action_id"}, true)),
      route_of(K::OwnerMethod, 0, "cancel_action"));
  server.initialized = false;
  return server;
}

// Builds the hints for someone who types a tool name as a command. Each standing tool gives its
// own name and the dashed form; a "runner_" tool also gives the name without that prefix. For
// example, runner_status yields "runner_status", "runner-status" and "status", and each tip names
// the full tool.
std::vector<SubcommandTip> standing_tool_tips() {
  std::vector<SubcommandTip> tips;
  const auto add = [&tips](std::string word, std::string_view tool) {
    // Words stay unique and the first tool to claim one keeps it. This also absorbs names without
    // an underscore, whose dashed form is the same word: "settings" is offered twice and stored
    // once.
    for (const SubcommandTip& t : tips) {
      if (t.word == word) return;
    }
    tips.push_back({std::move(word),
                    "`" + std::string(tool) +
                        "` is a tool of the MCP server, not a command: an AI app calls it "
                        "through `kibo-mcp serve` (set your apps up with `kibo-mcp register`)"});
  };
  for (std::string_view tool : kStandingToolNames) {
    std::vector<std::string_view> names = {tool};
    // The prefix is seven characters long. substr with a start of 0 is valid for shorter names
    // too; it returns what there is and the comparison fails.
    if (tool.substr(0, 7) == "runner_") names.push_back(tool.substr(7));
    for (std::string_view name : names) {
      std::string dashed(name);
      std::replace(dashed.begin(), dashed.end(), '_', '-');
      add(std::string(name), tool);
      // The tip is given `tool`, not the shortened or dashed word, so the text shows the name as
      // the server lists it.
      add(std::move(dashed), tool);
    }
  }
  return tips;
}

// Collects the parts of the table that depend on this machine or on core. `heal_ids` is not set
// here, so a caller that wants heal ids in the runner_doctor schema has to fill it before calling
// tool_registry.
RegistrySources registry_sources(const platform::Context& context) {
  RegistrySources sources;
  // Without a settings root the provider list stays empty and the function still succeeds;
  // probe_completion is then listed with an empty `enum`.
  if (auto root = core::settings_root(context)) {
    for (const auto& def : core::provider_defs(*root)) sources.provider_ids.push_back(def.id);
  }
  // Set outside the condition above, so the decision tools do not depend on a settings root.
  sources.decision_tools = core::quib_tool_definitions();
  return sources;
}

}  // namespace kibo::runner
