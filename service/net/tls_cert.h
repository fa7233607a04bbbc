// The service's TLS certificate: one it is given, or a self-signed one for
// localhost that it makes (and keeps) so that clients can be told to trust it.
#ifndef ZORVIK_SERVICE_TLS_CERT_H_
#define ZORVIK_SERVICE_TLS_CERT_H_

#include <string>

#include "status.h"

namespace zorvik {

// Uses DIR/cert.pem and DIR/key.pem when they are a matching pair valid for
// at least another day; otherwise makes a new pair there (ECDSA P-256, valid
// for localhost, 127.0.0.1 and ::1, for 365 days; the key file mode 0600).
// `made` tells which happened.
Status EnsureLocalhostCertificate(const std::string& dir, std::string* cert_path,
                                  std::string* key_path, bool* made);

}  // namespace zorvik

#endif  // ZORVIK_SERVICE_TLS_CERT_H_
