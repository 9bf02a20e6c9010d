// The live provider probe of the link service's reporting pass: a phone's health challenge is
// answered with the provider health probe of the status report, run with the pair's key
// material from the device-link key store.
#pragma once

#include <memory>

#include "link/pairing_health.h"
#include "link/pairing_health_intake.h"
#include "runner/health/status_report.h"
#include "runner/link/mac_link_service.h"

namespace kibo::runner {

// The probe over `operation`: the pair's key material read from `keys`, no model named (the
// operation picks one), a fresh probe id for each check and the outcome as its connection
// class. The operation's error stays its text ("pair key: ..."); an answer that did not
// probe becomes its note as the error text.
link::HealthProbe probe_pair_key_health(ProviderHealthProbeOperation operation,
                                        std::shared_ptr<const link::DeviceLinkKeyStore> keys);

// The program's reporting probe: the status report's provider probe over the platform context
// and the key store of each pass, with the program's model access.
ReportingProbe program_reporting_probe(const core::ModelAccessServices& model_access);

}  // namespace kibo::runner
