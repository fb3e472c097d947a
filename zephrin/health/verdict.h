// The recovery health verdict: likelihood, confidence, category and the
// reasons behind them, from a candidate's evidence alone.
#pragma once

#include <cstdint>

#include "zephrin/fs/candidate.h"

namespace zephrin::health {

using zephrin::fs::RecoveryEvidence;
using zephrin::fs::RecoveryHealth;

// The caps, scales and penalties of the verdict, in their stored order. Every
// caller uses the defaults; the verdict reads them only through the policy.
struct HealthPolicy {
  std::uint8_t resident_or_empty_cap = 97;
  std::uint8_t allocation_checked_cap = 92;
  std::uint8_t allocated_few_cap = 79;
  std::uint8_t allocated_some_cap = 59;
  std::uint8_t allocated_most_cap = 34;
  std::uint8_t allocated_all_cap = 15;
  std::uint8_t coverage_scale = 79;
  std::uint8_t allocation_unknown_cap = 74;
  std::uint8_t damaged_cap = 59;
  std::uint8_t invalid_cap = 34;
  std::uint8_t zero_contradiction_cap = 20;
  std::uint8_t zero_suspicious_cap = 59;
  std::uint8_t zero_ambiguous_confidence_penalty = 25;
  std::uint8_t unverified_layout_cap = 59;
  std::uint8_t validated_layout_cap = 79;
  std::uint8_t start_inferred_confidence_penalty = 20;
  std::uint8_t carved_cap = 85;
  std::uint8_t carved_unvalidated_cap = 74;
  std::uint8_t carved_open_end_cap = 59;
  std::uint8_t carved_confidence_penalty = 15;
  std::uint8_t assumed_layout_confidence_penalty = 10;
  std::uint8_t heuristic_layout_confidence_penalty = 30;
  std::uint8_t validated_bonus = 3;
  std::uint8_t fragment_penalty = 1;
  std::uint8_t fragment_penalty_max = 5;
  bool operator==(const HealthPolicy&) const = default;
};

// Pure: the same evidence and policy always give the same verdict.
RecoveryHealth assess_recovery_health(const RecoveryEvidence& evidence, const HealthPolicy& policy);

}  // namespace zephrin::health
