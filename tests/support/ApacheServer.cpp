#include "tests/support/ApacheServer.h"
#include "tests/support/TestSupport.h"

#include <filesystem>
#include <fstream>

namespace vctest {

namespace {

// An empty field for a header that was not sent ("-"), and quotes as they came.
std::string asNginxLogs(const std::string& line) {
    std::string out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t bar = line.find('|', start);
        std::string field = line.substr(start, bar == std::string::npos ? bar : bar - start);
        if (field == "-") field.clear();
        for (std::size_t at = 0; (at = field.find("\\\"", at)) != std::string::npos; ++at)
            field.replace(at, 2, "\"");
        out += field;
        if (bar == std::string::npos) return out;
        out += '|';
        start = bar + 1;
    }
}

} // namespace

ApacheServer::ApacheServer() {
    const std::string root = folder_.path(), www = folder_.file("www");
    std::filesystem::create_directories(www);
    std::filesystem::permissions(www, std::filesystem::perms(0755));
    if (!installed(kApache)) {
        ADD_FAILURE() << kApache << " is not installed (cmake/bootstrap.sh test installs apache2)";
        return;
    }
    const std::string modules = "/usr/lib/apache2/modules/";
    port_ = process_.start(
        [&](int port) {
            std::ofstream conf(root + "/apache.conf", std::ios::trunc);
            conf << "ServerRoot " << root << "\nServerName 127.0.0.1\n"
                 << "Listen 127.0.0.1:" << port << "\n"
                 << "PidFile " << root << "/apache.pid\nDefaultRuntimeDir " << root << "\n"
                 << "ErrorLog " << root << "/error.log\nLogLevel warn\n"
                 << "LoadModule mpm_event_module " << modules << "mod_mpm_event.so\n"
                 << "LoadModule authz_core_module " << modules << "mod_authz_core.so\n"
                 << "LoadModule mime_module " << modules << "mod_mime.so\n"
                 << "LoadModule alias_module " << modules << "mod_alias.so\n"
                 << "StartServers 1\nServerLimit 2\nThreadsPerChild 16\nMaxRequestWorkers 32\n"
                 << "TypesConfig /dev/null\n"
                 << (runningAsRoot() ? "User www-data\nGroup www-data\n" : "")
                 << "LogFormat \"%{Range}i|%{If-Range}i|%{Accept-Encoding}i|%>s\" probe\n"
                 << "CustomLog " << root << "/requests.log probe\n"
                 << "DocumentRoot " << www << "\n"
                 << "<Directory " << www << ">\n  Require all granted\n</Directory>\n"
                 << "Alias /files/ " << www << "/\n"
                 << "Alias /noetag/ " << www << "/\n"
                 << "<Location /noetag/>\n  FileETag None\n</Location>\n";
            return std::vector<std::string>{kApache, "-f", root + "/apache.conf", "-DFOREGROUND"};
        },
        root + "/output.log");
    if (!ok())
        ADD_FAILURE() << "Apache did not start (" << kApache
                      << "): " << readFile(root + "/output.log") << readFile(root + "/error.log");
}

void ApacheServer::put(const std::string& name, const std::string& content, FileTime time) const {
    putFile(path(name), content, time);
}

std::vector<std::string> ApacheServer::requests() const {
    std::vector<std::string> out = lines(folder_.file("requests.log"));
    for (auto& line : out) line = asNginxLogs(line);
    return out;
}

bool ApacheServer::waitForRanges(std::size_t size) const {
    return waitFor([&] {
        std::vector<std::pair<std::string, std::string>> answers;
        for (const std::string& line : requests())
            answers.emplace_back(line.substr(0, line.find('|')), line.substr(line.rfind('|') + 1));
        return rangesCover(answers, size);
    });
}

void ApacheServer::clearRequests() const {
    std::ofstream(folder_.file("requests.log"), std::ios::trunc).close();
}

} // namespace vctest
