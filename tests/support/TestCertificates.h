#pragma once

// A certificate authority of the test's own and a server certificate that it signed for
// 127.0.0.1 (and localhost), made with Debian's openssl in a temporary folder (EC P-256 keys,
// valid for two days). caFile() is what a client is given with --cacert.
// A test skips itself when openssl is missing: VCTEST_SKIP_WITHOUT(vctest::kOpenssl, "openssl").

#include "tests/support/ServerProcess.h"

#include <string>

namespace vctest {

inline const char* const kOpenssl = "/usr/bin/openssl";

class TestCertificates {
public:
    TestCertificates(); // fails the test (ADD_FAILURE) when openssl fails; see ok()
    bool ok() const { return ok_; }
    std::string caFile() const { return folder_.file("ca.pem"); }
    std::string certificateFile() const { return folder_.file("server.pem"); }
    std::string keyFile() const { return folder_.file("server.key"); }

private:
    ServerFolder folder_;
    bool ok_ = false;
};

} // namespace vctest
