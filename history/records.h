// The records of the history store: mutation batches and what they carry (sources, memory
// items, edges, tombstones), each with its compact JSON form as stored in the rows.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.h"

namespace kibo::history {

using TextMap = std::map<std::string, std::string>;  // written with keys in sorted order

// Where a source came from; `Other` carries its own name.
struct SourceKind {
  enum class Tag : uint8_t { ConversationTranscript, Document, Commit, Issue, Email, EventLog, Other };
  Tag tag = Tag::Document;
  std::string other;  // the name of an `Other` kind
};

struct SourceRecord {
  std::string id;
  SourceKind kind;
  std::string origin_uri;
  std::string content_sha256;
  int64_t captured_at_ms = 0;
  int64_t ingested_at_ms = 0;
  std::optional<std::string> author;
  TextMap metadata;
};

struct Coordinates {
  std::string palace;
  std::string wing;
  std::string hall;
  std::string room;
};

struct RawText {
  std::string text;
};
struct ArtifactPointer {
  std::string uri;
  std::optional<std::string> media_type;
  std::optional<std::string> content_sha256;
};
struct Event {
  std::string title;
  std::string detail;
  int64_t started_at_ms = 0;
  std::optional<int64_t> ended_at_ms;
};
struct Message {
  std::string sender;
  std::string body;
};
struct Note {
  std::string text;
};
struct Fact {
  std::string subject;
  std::string predicate;
  std::string object;
};
struct EmbeddingReference {
  std::string backend;
  std::string embedding_id;
  uint16_t dimensions = 0;
};
using MemoryPayload =
    std::variant<RawText, ArtifactPointer, Event, Message, Note, Fact, EmbeddingReference>;

enum class Trust : uint8_t { Unverified, ToolObserved, UserAuthored, Verified, Canonical };
enum class Abstraction : uint8_t { Verbatim, Normalized, ExtractedFact, Summary, Narrative };
enum class ClaimState : uint8_t { Active, Superseded, Contradicted, Retracted };

struct SourceSpan {
  std::string canonical_record_id;
  uint32_t start_byte = 0;
  uint32_t end_byte = 0;
};

struct MemoryProvenance {
  std::string canonical_record_id;
  std::vector<SourceSpan> source_spans;
  std::string ingest_run_id;
  std::vector<std::string> derived_from_memory_ids;
  std::string extractor;
  std::string checksum;
};

// Absent members are left out of its JSON, not written as null.
struct AccessStats {
  uint64_t read_count = 0;
  uint64_t retrieval_hit_count = 0;
  uint64_t retrieval_miss_count = 0;
  std::optional<int64_t> last_read_at_ms;
  std::optional<int64_t> last_retrieved_at_ms;
  std::optional<float> last_rank_score;
};

struct MemoryItem {
  std::string id;
  Coordinates coordinates;
  std::string canonical_source_id;
  std::string search_text;
  MemoryPayload payload;
  int64_t observed_at_ms = 0;
  int64_t recorded_at_ms = 0;
  std::optional<int64_t> valid_from_ms;
  std::optional<int64_t> valid_to_ms;
  std::optional<std::string> branch_id;
  uint64_t revision = 1;
  Trust trust = Trust::Unverified;
  Abstraction abstraction = Abstraction::Verbatim;
  ClaimState claim_state = ClaimState::Active;
  MemoryProvenance provenance;
  AccessStats access;
  TextMap attributes;
};

struct GraphNode {
  enum class Kind : uint8_t { Palace, Wing, Hall, Room, Memory, Entity, Claim, IngestRun };
  Kind kind = Kind::Memory;
  std::string id;
};

enum class EdgeKind : uint8_t {
  Contains, SameRoomAs, CrossWingTunnel, SimilarTo, References, MentionsEntity, Precedes,
  CausedBy, Contradicts, DerivedFrom, Refines, Supersedes, ForkedFrom, SupportedBy, Abstracts,
  UsedTool, ExpressesIntent, InTaskContext,
};

enum class EdgeOrigin : uint8_t { UserAuthored, Inferred, Computed, Hybrid };
enum class DecayBehavior : uint8_t { None, TimeDecay, ValidityWindow, ContextDecay };

// Absent members are left out of its JSON, not written as null.
struct TypedAttributes {
  EdgeOrigin origin = EdgeOrigin::Computed;
  float confidence = 1.0f;
  DecayBehavior decay_behavior = DecayBehavior::None;
  std::optional<int64_t> expires_at_ms;
  std::optional<std::string> computed_by;
  std::optional<bool> traverse_override;
};

struct EdgeMetadata {
  TypedAttributes typed;
  TextMap attributes;
};

struct MemoryEdge {
  std::string id;
  GraphNode from;
  GraphNode to;
  EdgeKind kind = EdgeKind::References;
  float weight = 1.0f;
  int64_t created_at_ms = 0;
  std::optional<int64_t> valid_from_ms;
  std::optional<int64_t> valid_to_ms;
  std::optional<MemoryProvenance> provenance;
  EdgeMetadata metadata;
};

struct AppendSource {
  SourceRecord source;
};
struct AppendMemory {
  MemoryItem memory;
};
struct AppendEdge {
  MemoryEdge edge;
};
// Marks an item tombstoned; the reason is kept only in the mutation log.
struct TombstoneMemory {
  std::string memory_id;
  std::string reason;
};
using MutationOp = std::variant<AppendSource, AppendMemory, AppendEdge, TombstoneMemory>;

// One logged write, applied in one transaction.
struct MutationBatch {
  std::string mutation_id;
  int64_t committed_at_ms = 0;
  std::vector<MutationOp> ops;
};

// JSON forms: members in declared order, enumerations externally tagged.
json::Value to_json(const SourceKind& kind);
json::Value to_json(const SourceRecord& source);
json::Value to_json(const MemoryPayload& payload);
json::Value to_json(Trust trust);
json::Value to_json(Abstraction abstraction);
json::Value to_json(ClaimState state);
json::Value to_json(const MemoryProvenance& provenance);
json::Value to_json(const AccessStats& access);
json::Value to_json(const MemoryItem& item);
json::Value to_json(const GraphNode& node);
json::Value to_json(EdgeKind kind);
json::Value to_json(const EdgeMetadata& metadata);
json::Value to_json(const MemoryEdge& edge);
json::Value to_json(const MutationOp& op);
json::Value to_json(const MutationBatch& batch);
json::Value to_json(const TextMap& map);

// A 32-bit float as JSON: its shortest decimal form, null when not finite.
json::Value float_json(float value);

// Compact text of a JSON form.
std::string compact(const json::Value& value);

}  // namespace kibo::history
