#pragma once

// Who may log in to the example SSH service: holders of an OpenSSH user certificate signed by the
// certificate authority of the current tunnel configuration, within its validity window, and
// only from where its critical options allow.

#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "metrics/counters.h"
#include "sshd/cert.h"
#include "util/error.h"

namespace zorlin::sshd {

// Seconds since the Unix epoch.
using Clock = std::function<std::int64_t()>;
std::int64_t SystemSeconds();

class CertAuthority {
public:
  explicit CertAuthority(Clock now = SystemSeconds) : now_(std::move(now)) {}

  // The trusted CA key in authorized-keys form, stored as given (also when empty).
  void UpdateSSHConfig(const std::string& ca_public_key);

  // Checks one key a client offers (its wire blob) from `remote_ip`. The error is the reason
  // the attempt is refused; the client never sees it.
  util::Status authenticate(std::string_view key_blob, std::string_view remote_ip) const;

  // Whether `key_blob` is the configured CA key (never when either is empty); a mismatch is
  // logged with both forms, each cut at a bound.
  bool validateCAPublicKey(std::string_view key_blob) const;

  // The validity window at the current second, then the CA's signature.
  util::Status checkUserCert(const Certificate& cert) const;

private:
  Clock now_;
  mutable std::shared_mutex mu_;
  std::string ca_public_key_;
};

// The class of a refusal that authenticate returned, for the counts an operator monitors; the
// texts are authenticate's own.
metrics::AuthRefusal RefusalClassOf(std::string_view refusal);

}  // namespace zorlin::sshd
