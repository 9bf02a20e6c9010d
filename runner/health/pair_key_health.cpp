/*
 * Builds a health check for one pair's provider key out of a general probe operation and a key
 * store. The operation is given a loader in place of the key, and its outcome is translated into
 * the link layer's terms under a new probe id.
 */
#include "runner/health/pair_key_health.h"

#include <string>
#include <utility>

#include "base/ident.h"
#include "runner/link/mac_link_pairs.h"

namespace kibo::runner {
namespace {

link::HealthConnection connection_of(ProviderHealthProbe::Outcome outcome) {
  using O = ProviderHealthProbe::Outcome;
  switch (outcome) {
    case O::Ok: return link::HealthConnection::Ok;
    case O::Rejected: return link::HealthConnection::Rejected;
    case O::Timeout: return link::HealthConnection::Timeout;
    case O::TransportError: return link::HealthConnection::TransportError;
    case O::NoUsableKey: return link::HealthConnection::NoUsableKey;
    case O::NotProbed: return link::HealthConnection::NotRun;
  }
  // Reached only by a value outside the enumerators, as each case above returns.
  return link::HealthConnection::Rejected;
}

}  // namespace

link::HealthProbe probe_pair_key_health(ProviderHealthProbeOperation operation,
                                        std::shared_ptr<const link::DeviceLinkKeyStore> keys) {
  // The closure owns the operation and shares ownership of the store, so the store lives at least
  // as long as the probe does.
  return [operation = std::move(operation), keys = std::move(keys)](
             std::string_view record_id, std::string_view provider_id) -> Result<link::ProbeOutcome> {
    if (!operation || !keys) return err(std::string(link::kProbePassStubText));
    const std::string pair(record_id);
    // The loader refers to locals of this call, so the operation must not keep it after returning.
    const PairKeyLoader key = [&keys, &pair]() -> Result<core::PairKeyMaterial> {
      auto material = load_pair_key_material(*keys, pair);
      if (!material) return err(material.error().message());
      return std::move(material).value();
    };
    auto probed = operation(key, pair, provider_id, "");
    if (!probed) return err(std::move(probed).error());
    // A probe that did not run is an error here, so connection_of's NotRun is not reached from
    // this path.
    if (probed->outcome == ProviderHealthProbe::Outcome::NotProbed) {
      return err(probed->note.value_or(std::string(link::kProbePassStubText)));
    }
    auto id = ident::random_uuid_v4(ident::UuidCase::Lower);
    if (!id) return err("probe id: " + id.error());
    link::ProbeOutcome out;
    out.probe_id = std::move(*id);
    out.error_class = probed->error_class;
    out.duration_ms = probed->duration_ms;
    out.connection = connection_of(probed->outcome);
    return out;
  };
}

ReportingProbe program_reporting_probe(const core::ModelAccessServices& model_access) {
  return [model_access](const LinkServiceContext& context) {
    return probe_pair_key_health(program_provider_health_probe(context.platform, model_access),
                                 context.keys);
  };
}

}  // namespace kibo::runner
