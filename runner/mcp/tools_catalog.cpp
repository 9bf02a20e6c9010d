// The failure catalogue of the plan stress test and the premortem: fifteen failure modes with
// their warning signs, mitigations and trigger words (a blank inside a trigger belongs to it).
#include "runner/mcp/tools.h"

namespace kibo::runner {

namespace {

// Holds a fixed table that pairs ways a plan can fail with wording that reveals them and advice
// against them. The signs, mitigations and triggers of each entry stand first as separate arrays,
// and the table below them ties each trio to a key, a title and a description. Only the shared
// number in their names links a trio, so k7Signs, k7Mitigations and k7Triggers must land in the
// same row. Everything is constexpr at namespace scope over string literals, so no set-up call is
// needed and the views stay valid until the program ends. The accessor at the end lends the table
// out read-only.
constexpr std::string_view k1Signs[] = {"No written list of what the plan depends on being true", "\"Obviously it will work\" language with no test behind it"};
constexpr std::string_view k1Mitigations[] = {"Write the assumptions down explicitly and attach a check to each", "Test the riskiest assumption first, before building on it"};
// The triggers in all fifteen lists are lower case, so a match that respects case needs lower-case
// text, and a new trigger should follow suit. "assumption" needs its own place because it does not
// contain "assume": the two part after "assum".
constexpr std::string_view k1Triggers[] = {"assume", "assumption", "expect", "believe", "presume", "take for granted"};
constexpr std::string_view k2Signs[] = {"New must-haves appearing after the work started", "No explicit cut line for the first version"};
constexpr std::string_view k2Mitigations[] = {"Freeze a minimal definition of done and defer the rest to a backlog", "Make each addition displace something, rather than stack on top"};
constexpr std::string_view k2Triggers[] = {"feature", "scope", "requirement", "mvp", "expand", "everything", "also add"};
// The inner quotes belong to the text, so any output that puts it between quotes, as JSON does,
// has to escape them.
constexpr std::string_view k3Signs[] = {"A boolean \"verified\" is consumed without reading what it actually covers", "Tests that would still pass if the feature were removed"};
constexpr std::string_view k3Mitigations[] = {"Make the check exercise the real failure it claims to catch", "Separate \"internally consistent\" from \"actually correct\" in the output"};
// The blank in " ci" keeps a substring search from finding it inside words such as "decision" or
// "social"; trimming the triggers would lose that. "verify" and "verified" part after "verif", so
// neither covers the other.
constexpr std::string_view k3Triggers[] = {"test", "verify", "verified", "receipt", "audit", "green", " ci", "proof", "validate", "staging", "rehearsal", "qa"};
constexpr std::string_view k4Signs[] = {"Only one person (or one machine) can perform a critical step", "A secret or key that was never written down or shared"};
constexpr std::string_view k4Mitigations[] = {"Document the critical path and have a second party walk it end to end", "Escrow or back up secrets and keys, and rehearse the restore"};
// "single" also lies inside "single copy" in k5Triggers, so text about a single copy contains a
// trigger of both entries.
constexpr std::string_view k4Triggers[] = {"only", "single", "one person", "solo", "founder", "custody", "keystore", "in his head", "undocumented", "sole"};
constexpr std::string_view k5Signs[] = {"A single copy on a single machine", "\"We'll add backups later\"; no restore has ever been tested"};
constexpr std::string_view k5Mitigations[] = {"Keep an off-machine copy and actually practice restoring from it", "Make destructive operations reversible or gate them behind confirmation"};
// Plain word forms reach further as substrings: "recover" is also found in "recovery", and
// "corrupt" in "corrupted" and "corruption".
constexpr std::string_view k5Triggers[] = {"backup", "ledger", "recover", "restore", "escrow", "single copy", "disk", "corrupt", "data loss"};
constexpr std::string_view k6Signs[] = {"A hard dependency with no version pin and no fallback", "Integration left as the last step, never exercised end to end"};
constexpr std::string_view k6Mitigations[] = {"Pin versions and integrate the risky seam early, not last", "Provide a degraded-mode path for when the dependency is unavailable"};
// A hyphen and a blank are different characters, so "third-party" and "third party" each need an
// entry; one would not find the other.
constexpr std::string_view k6Triggers[] = {"dependency", "integration", "third-party", "third party", "vendor", "upstream", "library", "sdk", "external service"};
constexpr std::string_view k7Signs[] = {"The threat model defines the real adversary as out of scope", "Secrets flowing through logs, argv, or shared context"};
constexpr std::string_view k7Mitigations[] = {"Name the adversary you must resist and test against that capability", "Keep secrets out of logs/argv and apply least privilege at every boundary"};
// Some triggers here contain others: "auth" lies inside both "oauth" and "unauth". As substrings,
// "oauth token" therefore holds three of them, "auth", "oauth" and "token", which matters to
// anything that counts hits. "vuln" is cut short so that it fits "vulnerable" and "vulnerability"
// alike.
constexpr std::string_view k7Triggers[] = {"security", "secret", "auth", "oauth", "unauth", "attacker", "threat", "exploit", "leak", "vuln", "permission", "signature", "token", "malware", "plaintext", "plain text", "unencrypted", "password", "credential", "card number", "pii", "signing key", "private key", "api key"};
constexpr std::string_view k8Signs[] = {"A single symmetric key used for both signing and checking", "A plan to hand the verification key to the very party you must not trust"};
constexpr std::string_view k8Mitigations[] = {"Use an asymmetric signature so a public key verifies but only you can sign", "Anchor the record with an external witness the local holder cannot rewrite"};
// "shared secret" contains "secret" from k7Triggers, so such text touches both entries. "public
// verif" is a stem that fits "public verifier" and "public verification"; completing the word
// would narrow it.
constexpr std::string_view k8Triggers[] = {"hmac", "symmetric", "shared secret", "shared key", "moat", "public verif", "tamper-evident", "trust anchor"};
constexpr std::string_view k9Signs[] = {"Failure paths that fall back to \"ok\" without surfacing it", "No alert fires when a protection stops running"};
// The long dash is one character but three bytes in UTF-8, so size() is larger than the character
// count, and shortening the text by bytes could split it.
constexpr std::string_view k9Mitigations[] = {"Make silent degradation loud — surface it as a warning or a hard failure", "Monitor the safeguard itself, not only the happy path"};
constexpr std::string_view k9Triggers[] = {"drift", "over time", "silent", "disabled", "degrade", "stale", "regress", "fall back", "fallback"};
constexpr std::string_view k10Signs[] = {"No one outside the team has completed the core flow unaided", "A required manual step users are likely to skip"};
constexpr std::string_view k10Mitigations[] = {"Watch a real user attempt the core task with no help", "Remove or automate the step most likely to be skipped"};
// The leading blank of " ux" keeps it from being found inside "linux". "usab" is a stem shared by
// "usable" and "usability".
constexpr std::string_view k10Triggers[] = {"adopt", "customer", "onboard", " ux", "workflow", "friction", "habit", "end user", "usab"};
constexpr std::string_view k11Signs[] = {"A hard date with no scope flexibility", "Testing or review named as the thing to drop if time runs short"};
constexpr std::string_view k11Mitigations[] = {"Flex scope, not the safety net, when time is short", "Protect verification time explicitly in the plan"};
// "day" is also part of "today" and of "friday" in k12Triggers. As substrings, "cutover on friday"
// holds one trigger from this list and two from that one, "cutover" and "friday".
constexpr std::string_view k11Triggers[] = {"deadline", "week", "day", "today", "month", "quarter", "launch", "rush", "asap", "tight", "hurry", "sprint"};
constexpr std::string_view k12Signs[] = {"No written rollback step, or one that has never been run", "The old system or data is switched off or overwritten as part of the change"};
constexpr std::string_view k12Mitigations[] = {"Write the rollback before the rollout and rehearse it once", "Keep the old path runnable until the new one has held under real load"};
// "migrat" stops where "migrate", "migrating" and "migration" part, so one trigger serves all
// three.
constexpr std::string_view k12Triggers[] = {"rollback", "roll back", "revert", "irreversible", "cutover", "migrat", "big bang", "friday"};
constexpr std::string_view k13Signs[] = {"Ingestion trusts a source without an admission check", "No way to audit which inputs entered the corpus"};
constexpr std::string_view k13Mitigations[] = {"Gate ingestion on a hard provenance/quality contract", "Record what entered so a later audit can trace and purge it"};
// Here the blank comes last: "model " is found in "model weights" but not in "models". "retrain"
// contains "train", so that one word holds two triggers.
constexpr std::string_view k13Triggers[] = {"train", "retrain", "corpus", "model ", "dataset", "ingest", "poison", "pipeline", "label", "fine-tune"};
constexpr std::string_view k14Signs[] = {"Only ever tested at toy scale", "No latency or throughput budget stated up front"};
constexpr std::string_view k14Mitigations[] = {"Set an explicit performance budget and measure against it early", "Load-test the realistic worst case before committing the design"};
// "concurren" fits both "concurrent" and "concurrency"; "real-time" and "realtime" are separate
// spellings and need an entry each.
constexpr std::string_view k14Triggers[] = {"latency", "scale", "throughput", "performance", "slow", "concurren", "real-time", "realtime", "high volume"};
constexpr std::string_view k15Signs[] = {"No per-unit cost measured for the main operation", "Cost that scales with usage but has no cap"};
constexpr std::string_view k15Mitigations[] = {"Measure per-operation cost and project it at target volume", "Add caps and alerts before spend becomes the failure"};
// "per-token" contains "token" from k7Triggers, so "per-token budget" holds two triggers here and
// one there.
constexpr std::string_view k15Triggers[] = {"cost", "budget", "spend", "billing", "expensive", "overrun", "invoice", "per-token", "burn rate", "gpu", " bill"};

// Rows are filled by position: key, title, description, signs, mitigations, triggers and a closing
// number, which is 2 in the first three rows and 0 in the other twelve. The three arrays have the
// same element type, so a swapped pair is easy to miss; check the order by eye. A new failure mode
// takes three arrays above and one row here, and the table's length follows from its rows.
constexpr core::CatalogEntry kFailureCatalog[] = {
    {"assumptions", "Unvalidated assumptions collapse under contact with reality",
     "A load-bearing assumption baked into the plan turns out false, and everything built on it unwinds.",
     k1Signs, k1Mitigations, k1Triggers, 2},
    {"scope", "Scope creep — the target moves faster than the work",
     "Requirements grow during the build; effort spreads thin and nothing reaches done.",
     k2Signs, k2Mitigations, k2Triggers, 2},
    {"verification_gap", "Verification gap — the checks pass but don't prove the claim",
     "Green checks get trusted as truth while measuring the wrong thing, so a broken result ships looking correct.",
     k3Signs, k3Mitigations, k3Triggers, 2},
    {"bus_factor", "Key-person / knowledge loss (bus factor)",
     "Critical knowledge or access lives in exactly one place; when that place is gone, no one can operate or recover it.",
     k4Signs, k4Mitigations, k4Triggers, 0},
    {"no_backup", "Silent data loss — no recoverable backup",
     "The only copy of something valuable is lost, corrupted, or overwritten, and there is no restore path.",
     k5Signs, k5Mitigations, k5Triggers, 0},
    {"dependency", "Dependency / integration failure",
     "An external component changes, breaks, or behaves unlike its docs, and the plan has no fallback.",
     k6Signs, k6Mitigations, k6Triggers, 0},
    {"security", "Security / trust-boundary breach",
     "An adversary crosses a boundary the design assumed was safe, or a secret escapes into a place it can be read.",
     k7Signs, k7Mitigations, k7Triggers, 0},
    {"symmetric_trust", "Trust collapse — whoever can verify can also forge",
     "Authenticity rests on a shared secret, so anyone handed the means to verify also gains the means to forge — the trust property is not actually delivered.",
     k8Signs, k8Mitigations, k8Triggers, 0},
    {"drift", "Operational drift — silent degradation over time",
     "A safeguard quietly turns off or a metric slips gradually; nothing alerts, and the loss is only noticed long after.",
     k9Signs, k9Mitigations, k9Triggers, 0},
    {"adoption", "Adoption / usability failure — built but unused",
     "The thing works but people don't use it, because the workflow asks too much or doesn't fit how they already work.",
     k10Signs, k10Mitigations, k10Triggers, 0},
    {"schedule", "Schedule pressure forces corner-cutting",
     "A fixed date meets unfinished work, and quality, tests, or scope get sacrificed to hit it.",
     k11Signs, k11Mitigations, k11Triggers, 0},
    {"no_rollback", "No way back — the change can't be undone when it goes wrong",
     "A release, migration or cutover ships without a rehearsed rollback, so the first serious fault turns into an outage instead of a revert.",
     k12Signs, k12Mitigations, k12Triggers, 0},
    {"data_poisoning", "Corrupt or poisoned data corrupts everything downstream",
     "Bad or unverified data enters a pipeline that treats it as trusted, silently corrupting every result built on it.",
     k13Signs, k13Mitigations, k13Triggers, 0},
    {"performance", "Performance / latency / scale wall",
     "The design is correct but too slow or unable to handle real volume, and the fix requires late rework.",
     k14Signs, k14Mitigations, k14Triggers, 0},
    {"cost", "Cost / budget overrun",
     "The running cost grows faster than expected and the effort becomes unsustainable to operate.",
     k15Signs, k15Mitigations, k15Triggers, 0},
};

}  // namespace

// The table is private to this source file, so this is its way out. The span takes its length from
// the array, fifteen entries now, and copies nothing; callers may keep it, since the array lives
// as long as the program.
std::span<const core::CatalogEntry> failure_catalog() { return kFailureCatalog; }

}  // namespace kibo::runner
