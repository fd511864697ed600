/*
 * Makes a test CA and a server certificate signed by it, with one shell command run in the
 * fixture's folder, and keeps in ok_ whether that command succeeded. Without openssl the
 * constructor returns before it, and ok_ stays false.
 */
#include "tests/support/TestCertificates.h"
#include "tests/support/TestSupport.h"

#include <sys/stat.h>

namespace vctest {

TestCertificates::TestCertificates() {
    if (!installed(kOpenssl)) {
        ADD_FAILURE() << kOpenssl << " is not installed (cmake/bootstrap.sh test installs openssl)";
        return;
    }
    const std::string d = shellQuote(folder_.path()), openssl = kOpenssl;
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    writeFile(folder_.file("server.ext"), "basicConstraints=critical,CA:FALSE\n"
                                          "keyUsage=critical,digitalSignature\n"
                                          "extendedKeyUsage=serverAuth\n"
                                          "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    int status = -1;
    // The steps are joined with &&, so the first failure skips the rest and gives the status; the
    // braces send the errors of all steps to log.
    const std::string log =
        run("cd " + d + " && { " + openssl + " req -x509" + ec +
                " -keyout ca.key -out ca.pem -days 2 -subj '/CN=VaultClient test CA'"
                " -addext basicConstraints=critical,CA:TRUE"
                " -addext keyUsage=critical,keyCertSign,cRLSign && " +
                openssl + " req -new" + ec +
                " -keyout server.key -out server.csr -subj /CN=127.0.0.1 && " + openssl +
                " x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
                " -extfile server.ext -out server.pem; } 2>&1",
            &status);
    ok_ = status == 0;
    // Readable by a server that runs as another user; the keys are a test's, made for it alone.
    ::chmod(keyFile().c_str(), 0644);
    if (!ok_) ADD_FAILURE() << "openssl could not make the test certificates: " << log;
}

} // namespace vctest
