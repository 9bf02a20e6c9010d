/*
 * Turns history records into JSON trees, from a MutationBatch down through its operations, items
 * and edges to single enumerators, and compact gives the text of such a tree. Each to_json builds
 * its object by appending members, so the order of the push_back calls is the order of the stored
 * form. Variants become a one-member object named after the alternative they hold. Absent optional
 * values keep their key in most records, but AccessStats and TypedAttributes drop the key. The
 * functions hold no state and do not modify their input.
 */
#include "history/records.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/json_record_writer.h"

namespace kibo::history {
namespace {

namespace rec = json::record;

// Wraps a value in an object whose single key is the variant's name: tagged("Note", {"text":"hi"})
// gives {"Note":{"text":"hi"}}.
json::Value tagged(std::string_view name, json::Value inner) {
  json::Object o;
  o.push_back(std::string(name), std::move(inner));
  return o;
}

// These spellings are part of the stored form, so renaming an enumerator must not change its
// string. The SourceKind overload of to_json deals with Other before calling here, because that
// kind also carries text.
std::string_view source_kind_name(SourceKind::Tag tag) {
  switch (tag) {
    case SourceKind::Tag::ConversationTranscript: return "ConversationTranscript";
    case SourceKind::Tag::Document: return "Document";
    case SourceKind::Tag::Commit: return "Commit";
    case SourceKind::Tag::Issue: return "Issue";
    case SourceKind::Tag::Email: return "Email";
    case SourceKind::Tag::EventLog: return "EventLog";
    case SourceKind::Tag::Other: return "Other";
  }
  return "Other";
}

std::string_view node_kind_name(GraphNode::Kind kind) {
  switch (kind) {
    case GraphNode::Kind::Palace: return "Palace";
    case GraphNode::Kind::Wing: return "Wing";
    case GraphNode::Kind::Hall: return "Hall";
    case GraphNode::Kind::Room: return "Room";
    case GraphNode::Kind::Memory: return "Memory";
    case GraphNode::Kind::Entity: return "Entity";
    case GraphNode::Kind::Claim: return "Claim";
    case GraphNode::Kind::IngestRun: return "IngestRun";
  }
  // Reached only for a value outside the enumerators; Memory is also the default kind of a
  // GraphNode.
  return "Memory";
}

// Indexed by the numeric value of EdgeKind, so the entries must stay in the enum's order:
// References has the value 4 and is the fifth entry. A new enumerator needs its name at the same
// position.
constexpr std::string_view kEdgeKindNames[] = {
    "Contains",    "SameRoomAs", "CrossWingTunnel", "SimilarTo",   "References",
    "MentionsEntity", "Precedes", "CausedBy",       "Contradicts", "DerivedFrom",
    "Refines",     "Supersedes", "ForkedFrom",      "SupportedBy", "Abstracts",
    "UsedTool",    "ExpressesIntent", "InTaskContext",
};

// Origins and decay behaviours are written in snake case, unlike the other enumerations here,
// which use the enumerator's own spelling.
std::string_view origin_name(EdgeOrigin origin) {
  switch (origin) {
    case EdgeOrigin::UserAuthored: return "user_authored";
    case EdgeOrigin::Inferred: return "inferred";
    case EdgeOrigin::Computed: return "computed";
    case EdgeOrigin::Hybrid: return "hybrid";
  }
  return "computed";
}

std::string_view decay_name(DecayBehavior decay) {
  switch (decay) {
    case DecayBehavior::None: return "none";
    case DecayBehavior::TimeDecay: return "time_decay";
    case DecayBehavior::ValidityWindow: return "validity_window";
    case DecayBehavior::ContextDecay: return "context_decay";
  }
  return "none";
}

json::Value to_json(const Coordinates& c) {
  json::Object o;
  o.push_back("palace", c.palace);
  o.push_back("wing", c.wing);
  o.push_back("hall", c.hall);
  o.push_back("room", c.room);
  return o;
}

json::Value to_json(const SourceSpan& span) {
  json::Object o;
  o.push_back("canonical_record_id", span.canonical_record_id);
  o.push_back("start_byte", json::Value(static_cast<unsigned>(span.start_byte)));
  o.push_back("end_byte", json::Value(static_cast<unsigned>(span.end_byte)));
  return o;
}

json::Value to_json(const TypedAttributes& t) {
  json::Object o;
  o.push_back("origin", std::string(origin_name(t.origin)));
  o.push_back("confidence", float_json(t.confidence));
  o.push_back("decay_behavior", std::string(decay_name(t.decay_behavior)));
  // These tests ask whether a value is present, not whether it is non-zero: an expiry of 0 or a
  // traverse_override of false is still written.
  if (t.expires_at_ms) o.push_back("expires_at_ms", *t.expires_at_ms);
  if (t.computed_by) o.push_back("computed_by", *t.computed_by);
  if (t.traverse_override) o.push_back("traverse_override", *t.traverse_override);
  return o;
}

}  // namespace

// A plain widening would expose the float's rounding: 0.1f becomes the double 0.10000000149011612.
// Going through the text "0.1" and back gives the double 0.1 instead, which prints as 0.1. NaN and
// infinities have no JSON number form, hence the null.
json::Value float_json(float value) {
  if (!std::isfinite(value)) return json::Value();
  // The shortest decimal that reads back as this float, carried as the double nearest to it
  // so the writer's shortest form prints the same digits.
  char buf[64];
  // to_chars without a format or precision picks the shortest text that restores the float, and
  // the buffer has ample room for it. It writes no terminator, so one is added before strtod reads
  // the text.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  // If the conversion fails, the value is kept by widening it directly, at the price of longer
  // digits.
  if (ec != std::errc()) return json::Value(static_cast<double>(value));
  *end = '\0';
  return json::Value(std::strtod(buf, nullptr));
}

std::string compact(const json::Value& value) { return json::write(value); }

json::Value to_json(const TextMap& map) {
  json::Object o;
  o.reserve(map.size());
  for (const auto& [k, v] : map) o.push_back(k, v);  // std::map iterates in byte order
  return o;
}

// Gives two shapes: a bare string such as "Commit" for the named kinds, and an object such as
// {"Other":"wiki"} when the kind brings its own name. A reader has to accept both.
json::Value to_json(const SourceKind& kind) {
  if (kind.tag == SourceKind::Tag::Other) return tagged("Other", kind.other);
  return std::string(source_kind_name(kind.tag));
}

json::Value to_json(const SourceRecord& s) {
  json::Object o;
  o.push_back("id", s.id);
  o.push_back("kind", to_json(s.kind));
  o.push_back("origin_uri", s.origin_uri);
  o.push_back("content_sha256", s.content_sha256);
  o.push_back("captured_at_ms", s.captured_at_ms);
  o.push_back("ingested_at_ms", s.ingested_at_ms);
  // The member is appended whether or not an author is set, so the key is present in every source
  // record.
  o.push_back("author", rec::text_or_null(s.author));
  o.push_back("metadata", to_json(s.metadata));
  return o;
}

// The visitor has one overload for each alternative and no catch-all, so adding a type to
// MemoryPayload without a JSON form here stops the build.
json::Value to_json(const MemoryPayload& payload) {
  struct Visitor {
    json::Value operator()(const RawText& p) const {
      return tagged("RawText", json::Object{{"text", p.text}});
    }
    json::Value operator()(const ArtifactPointer& p) const {
      json::Object o;
      o.push_back("uri", p.uri);
      o.push_back("media_type", rec::text_or_null(p.media_type));
      o.push_back("content_sha256", rec::text_or_null(p.content_sha256));
      return tagged("ArtifactPointer", std::move(o));
    }
    json::Value operator()(const Event& p) const {
      json::Object o;
      o.push_back("title", p.title);
      o.push_back("detail", p.detail);
      o.push_back("started_at_ms", p.started_at_ms);
      o.push_back("ended_at_ms", rec::number_or_null(p.ended_at_ms));
      return tagged("Event", std::move(o));
    }
    json::Value operator()(const Message& p) const {
      json::Object o;
      o.push_back("sender", p.sender);
      o.push_back("body", p.body);
      return tagged("Message", std::move(o));
    }
    json::Value operator()(const Note& p) const {
      return tagged("Note", json::Object{{"text", p.text}});
    }
    json::Value operator()(const Fact& p) const {
      json::Object o;
      o.push_back("subject", p.subject);
      o.push_back("predicate", p.predicate);
      o.push_back("object", p.object);
      return tagged("Fact", std::move(o));
    }
    json::Value operator()(const EmbeddingReference& p) const {
      json::Object o;
      o.push_back("backend", p.backend);
      o.push_back("embedding_id", p.embedding_id);
      // The widening is lossless, as a uint16_t holds at most 65535.
      o.push_back("dimensions", json::Value(static_cast<unsigned>(p.dimensions)));
      return tagged("EmbeddingReference", std::move(o));
    }
  };
  return std::visit(Visitor{}, payload);
}

json::Value to_json(Trust trust) {
  switch (trust) {
    case Trust::Unverified: return "Unverified";
    case Trust::ToolObserved: return "ToolObserved";
    case Trust::UserAuthored: return "UserAuthored";
    case Trust::Verified: return "Verified";
    case Trust::Canonical: return "Canonical";
  }
  // A value outside the enumerators is written as the lowest level, which is also the default of a
  // MemoryItem.
  return "Unverified";
}

json::Value to_json(Abstraction abstraction) {
  switch (abstraction) {
    case Abstraction::Verbatim: return "Verbatim";
    case Abstraction::Normalized: return "Normalized";
    case Abstraction::ExtractedFact: return "ExtractedFact";
    case Abstraction::Summary: return "Summary";
    case Abstraction::Narrative: return "Narrative";
  }
  return "Verbatim";
}

json::Value to_json(ClaimState state) {
  switch (state) {
    case ClaimState::Active: return "Active";
    case ClaimState::Superseded: return "Superseded";
    case ClaimState::Contradicted: return "Contradicted";
    case ClaimState::Retracted: return "Retracted";
  }
  return "Active";
}

json::Value to_json(const MemoryProvenance& p) {
  json::Object o;
  o.push_back("canonical_record_id", p.canonical_record_id);
  // Spans keep their order in the vector, and a record without spans still gets the member, with
  // an empty array.
  json::Array spans;
  for (const SourceSpan& s : p.source_spans) spans.push_back(to_json(s));
  o.push_back("source_spans", std::move(spans));
  o.push_back("ingest_run_id", p.ingest_run_id);
  o.push_back("derived_from_memory_ids", rec::text_list(p.derived_from_memory_ids));
  o.push_back("extractor", p.extractor);
  o.push_back("checksum", p.checksum);
  return o;
}

// The three counters are written even at zero; the members after them appear only once they have
// been set. A rank score that is set but not finite comes out as null through float_json, so null
// and a missing key mean different things.
json::Value to_json(const AccessStats& a) {
  json::Object o;
  o.push_back("read_count", a.read_count);
  o.push_back("retrieval_hit_count", a.retrieval_hit_count);
  o.push_back("retrieval_miss_count", a.retrieval_miss_count);
  if (a.last_read_at_ms) o.push_back("last_read_at_ms", *a.last_read_at_ms);
  if (a.last_retrieved_at_ms) o.push_back("last_retrieved_at_ms", *a.last_retrieved_at_ms);
  if (a.last_rank_score) o.push_back("last_rank_score", float_json(*a.last_rank_score));
  return o;
}

// The validity bounds and branch_id are appended unconditionally, so each item has the same set of
// keys. Only the nested access object varies in its members.
json::Value to_json(const MemoryItem& m) {
  json::Object o;
  o.push_back("id", m.id);
  o.push_back("coordinates", to_json(m.coordinates));
  o.push_back("canonical_source_id", m.canonical_source_id);
  o.push_back("search_text", m.search_text);
  o.push_back("payload", to_json(m.payload));
  o.push_back("observed_at_ms", m.observed_at_ms);
  o.push_back("recorded_at_ms", m.recorded_at_ms);
  o.push_back("valid_from_ms", rec::number_or_null(m.valid_from_ms));
  o.push_back("valid_to_ms", rec::number_or_null(m.valid_to_ms));
  o.push_back("branch_id", rec::text_or_null(m.branch_id));
  o.push_back("revision", m.revision);
  o.push_back("trust", to_json(m.trust));
  o.push_back("abstraction", to_json(m.abstraction));
  o.push_back("claim_state", to_json(m.claim_state));
  o.push_back("provenance", to_json(m.provenance));
  o.push_back("access", to_json(m.access));
  o.push_back("attributes", to_json(m.attributes));
  return o;
}

// The kind serves as the key and the id as its value, for example {"Room":"r1"}; edges use this
// form for both of their ends.
json::Value to_json(const GraphNode& node) { return tagged(node_kind_name(node.kind), node.id); }

// The kind must be a declared enumerator, because its value indexes the name table without a range
// check.
json::Value to_json(EdgeKind kind) {
  return std::string(kEdgeKindNames[static_cast<size_t>(kind)]);
}

// The fixed fields and the free-form attributes sit in separate objects, so an attribute named
// "origin" cannot collide with the typed one.
json::Value to_json(const EdgeMetadata& m) {
  json::Object o;
  o.push_back("typed", to_json(m.typed));
  o.push_back("attributes", to_json(m.attributes));
  return o;
}

json::Value to_json(const MemoryEdge& e) {
  json::Object o;
  o.push_back("id", e.id);
  o.push_back("from", to_json(e.from));
  o.push_back("to", to_json(e.to));
  o.push_back("kind", to_json(e.kind));
  // Goes through float_json, so a weight that is not finite is stored as null while the key
  // remains.
  o.push_back("weight", float_json(e.weight));
  o.push_back("created_at_ms", e.created_at_ms);
  o.push_back("valid_from_ms", rec::number_or_null(e.valid_from_ms));
  o.push_back("valid_to_ms", rec::number_or_null(e.valid_to_ms));
  // Both branches must have the type json::Value, so the absent case is spelled as an empty value,
  // which is null.
  o.push_back("provenance", e.provenance ? to_json(*e.provenance) : json::Value());
  o.push_back("metadata", to_json(e.metadata));
  return o;
}

// As with payloads, each operation type needs its own overload here or the build fails. The append
// operations embed the full record, while a tombstone carries just the item's id and the reason.
json::Value to_json(const MutationOp& op) {
  struct Visitor {
    json::Value operator()(const AppendSource& a) const {
      return tagged("AppendSource", to_json(a.source));
    }
    json::Value operator()(const AppendMemory& a) const {
      return tagged("AppendMemory", to_json(a.memory));
    }
    json::Value operator()(const AppendEdge& a) const { return tagged("AppendEdge", to_json(a.edge)); }
    json::Value operator()(const TombstoneMemory& t) const {
      json::Object o;
      o.push_back("memory_id", t.memory_id);
      o.push_back("reason", t.reason);
      return tagged("TombstoneMemory", std::move(o));
    }
  };
  return std::visit(Visitor{}, op);
}

json::Value to_json(const MutationBatch& b) {
  json::Object o;
  o.push_back("mutation_id", b.mutation_id);
  o.push_back("committed_at_ms", b.committed_at_ms);
  json::Array ops;
  ops.reserve(b.ops.size());
  // Operations are written in the order the batch holds them, and an empty batch yields an empty
  // array.
  for (const MutationOp& op : b.ops) ops.push_back(to_json(op));
  o.push_back("ops", std::move(ops));
  return o;
}

}  // namespace kibo::history
