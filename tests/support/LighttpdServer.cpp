/*
 * Runs a real lighttpd for one test. The constructor makes the document folder, then hands
 * ServerProcess a callback that writes the configuration for a given port and returns the command
 * line. The port that comes back, or 0 on failure, is what ok() goes by. Documents are plain files
 * under www, so put() can add or replace them while the server runs.
 */
#include "tests/support/LighttpdServer.h"
#include "tests/support/TestSupport.h"

#include <filesystem>
#include <fstream>

namespace vctest {

LighttpdServer::LighttpdServer(Validators validators) {
    const std::string root = folder_.path(), www = folder_.file("www");
    std::filesystem::create_directories(www);
    std::filesystem::permissions(www, std::filesystem::perms(0755));
    if (!installed(kLighttpd)) {
        ADD_FAILURE() << kLighttpd
                      << " is not installed (cmake/bootstrap.sh test installs lighttpd)";
        return;
    }
    // The callback runs once per attempt, each time with a new port, so it truncates and rewrites
    // the configuration. conf is closed when the callback returns, which is before start()
    // launches lighttpd.
    port_ = process_.start(
        [&](int port) {
            std::ofstream conf(root + "/lighttpd.conf", std::ios::trunc);
            conf << "server.document-root = \"" << www << "\"\n"
                 << "server.bind = \"127.0.0.1\"\nserver.port = " << port << "\n"
                 << "server.pid-file = \"" << root << "/lighttpd.pid\"\n"
                 << "server.errorlog = \"" << root << "/error.log\"\n"
                 << "server.modules = (\"mod_staticfile\", \"mod_accesslog\")\n"
                 << "accesslog.filename = \"" << root << "/requests.log\"\n"
                 << "accesslog.format = \"%{Range}i|%{If-Range}i|%>s\"\n";
            if (validators != Validators::None)
                conf << "mimetype.assign = (\"\" => \"application/octet-stream\")\n";
            if (validators == Validators::LastModified) conf << "static-file.etags = \"disable\"\n";
            return std::vector<std::string>{kLighttpd, "-D", "-f", root + "/lighttpd.conf"};
        },
        root + "/output.log");
    if (!ok())
        ADD_FAILURE() << "lighttpd did not start (" << kLighttpd
                      << "): " << readFile(root + "/output.log") << readFile(root + "/error.log");
}

void LighttpdServer::put(const std::string& name, const std::string& content, FileTime time) const {
    putFile(path(name), content, time);
}

} // namespace vctest
