/*
 * Turns the chosen options into an nginx configuration, runs nginx through ServerProcess and reads
 * its access log back as the record of what a client did. The constructor does the whole setup;
 * afterwards put() adds files under www and requests() parses the log afresh on each call.
 * connections() and waitForRanges() build on requests(), so clearRequests() resets what both of
 * them see.
 */
#include "tests/support/NginxFrontServer.h"
#include "tests/support/TestSupport.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace vctest {

namespace {
const char* const kNginx = "/usr/sbin/nginx";
}

NginxFrontServer::NginxFrontServer(const Options& options)
    : https_(options.certificates != nullptr) {
    const std::string root = folder_.path(), www = folder_.file("www");
    std::filesystem::create_directories(www);
    std::filesystem::create_directories(root + "/temp");
    std::filesystem::permissions(www, std::filesystem::perms(0755));
    if (!installed(kNginx)) {
        ADD_FAILURE() << kNginx
                      << " is not installed (cmake/bootstrap.sh test installs nginx-light)";
        return;
    }
    // start() calls the lambda only before it returns, so options, captured by reference, need not
    // outlive the constructor.
    port_ = process_.start(
        [&](int port) {
            std::ofstream conf(root + "/nginx.conf", std::ios::trunc);
            conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                 << "error_log " << root << "/error.log;\npid " << root << "/nginx.pid;\n"
                 << "events { worker_connections 256; }\nhttp {\n"
                 << "  log_format probe escape=none '$http_range|$http_if_range|$status|"
                    "$connection|$server_protocol|$upstream_cache_status';\n"
                 << "  access_log " << root << "/requests.log probe;\n";
            for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
                conf << "  " << temp << "_temp_path " << root << "/temp;\n";
            conf << "  default_type application/octet-stream;\n";
            if (options.connectionsPerClient > 0)
                conf << "  limit_conn_zone $binary_remote_addr zone=perclient:1m;\n"
                     << "  limit_conn_status 503;\n";
            if (!options.origin.empty())
                conf << "  proxy_cache_path " << root
                     << "/cache levels=1 keys_zone=front:1m inactive=1h use_temp_path=off;\n";
            conf << "  server {\n    listen 127.0.0.1:" << port << (https_ ? " ssl" : "")
                 << (https_ && options.http2 ? " http2" : "") << ";\n";
            if (https_)
                conf << "    ssl_certificate " << options.certificates->certificateFile() << ";\n"
                     << "    ssl_certificate_key " << options.certificates->keyFile() << ";\n";
            if (options.bytesPerSecond > 0)
                conf << "    limit_rate " << options.bytesPerSecond << ";\n";
            if (options.connectionsPerClient > 0)
                conf << "    limit_conn perclient " << options.connectionsPerClient << ";\n";
            if (options.origin.empty())
                conf << "    location /files/ { alias " << www << "/; }\n";
            else
                conf << "    location /files/ {\n      proxy_pass " << options.origin << ";\n"
                     << "      proxy_http_version 1.1;\n      proxy_set_header Connection \"\";\n"
                     << "      proxy_cache front;\n      proxy_cache_valid 200 206 1h;\n    }\n";
            conf << "  }\n}\n";
            return std::vector<std::string>{kNginx, "-c", root + "/nginx.conf", "-p",
                                            root,   "-e", root + "/error.log"};
        },
        root + "/output.log");
    if (!ok())
        ADD_FAILURE() << "nginx did not start (" << kNginx
                      << "): " << readFile(root + "/output.log") << readFile(root + "/error.log");
}

void NginxFrontServer::put(const std::string& name, const std::string& content,
                           FileTime time) const {
    putFile(folder_.file("www/" + name), content, time);
}

std::vector<NginxFrontServer::Request> NginxFrontServer::requests() const {
    std::vector<Request> out;
    for (const std::string& line : lines(folder_.file("requests.log"))) {
        std::vector<std::string> fields;
        std::istringstream in(line);
        for (std::string field; std::getline(in, field, '|');) fields.push_back(field);
        // getline yields no last field when the line ends in '|', as it does when no cache was
        // involved: "||200|7|HTTP/1.1|" gives five fields. The padding makes the sixth an empty
        // string, so that fields[5] exists.
        fields.resize(6);
        out.push_back({fields[0], fields[1], fields[2], fields[3], fields[4], fields[5]});
    }
    return out;
}

// Counts distinct serials: three requests on connection 7 and one on connection 8 make 2.
int NginxFrontServer::connections() const {
    std::set<std::string> serials;
    for (const Request& r : requests()) serials.insert(r.connection);
    return static_cast<int>(serials.size());
}

bool NginxFrontServer::waitForRanges(std::size_t size) const {
    // Each poll reads the whole log again, so ranges answered before this call count too unless
    // clearRequests() came first.
    return waitFor([&] {
        std::vector<std::pair<std::string, std::string>> answers;
        for (const Request& r : requests()) answers.emplace_back(r.range, r.status);
        return rangesCover(answers, size);
    });
}

bool NginxFrontServer::hasHttp2() {
    // nginx prints its build options to stderr, hence the 2>&1. The static keeps the answer, so
    // nginx is asked once per test process.
    static const bool has =
        run(std::string(kNginx) + " -V 2>&1").find("--with-http_v2_module") != std::string::npos;
    return has;
}

void NginxFrontServer::clearRequests() const {
    // Truncated in place, not removed: nginx keeps the log open for appending, so its next line
    // lands at the start of the same file.
    std::ofstream(folder_.file("requests.log"), std::ios::trunc).close();
}

} // namespace vctest
