/*
 * Runs tinyproxy or squid as a forward proxy for one test. The constructor picks the configuration
 * writer and the command line by kind and leaves starting and stopping to ServerProcess. Both
 * kinds write their request log to proxy.log in the server's folder, so log() and waitForLog()
 * need not know which proxy is running.
 */
#include "tests/support/ProxyServer.h"
#include "tests/support/TestSupport.h"

#include <fstream>

namespace vctest {

const char* ProxyServer::program(Kind kind) {
    return kind == Kind::Tinyproxy ? "/usr/bin/tinyproxy" : "/usr/sbin/squid";
}

const char* ProxyServer::package(Kind kind) {
    return kind == Kind::Tinyproxy ? "tinyproxy" : "squid";
}

ProxyServer::ProxyServer(Kind kind) : kind_(kind) {
    const std::string root = folder_.path();
    if (!installed(program(kind))) {
        ADD_FAILURE() << program(kind) << " is not installed (cmake/bootstrap.sh test installs "
                      << package(kind) << ")";
        return;
    }
    port_ = process_.start(
        [&](int port) {
            // Both command lines keep the proxy in the foreground (-d for tinyproxy, -N for
            // squid). ServerProcess needs that: it looks for the listening socket in the very
            // process it launched, and would take one that moves to the background for ended.
            if (kind == Kind::Tinyproxy) {
                configureTinyproxy(port);
                return std::vector<std::string>{program(kind), "-d", "-c", root + "/proxy.conf"};
            }
            configureSquid(port);
            // A service name of its own, so that squids of tests run at once never share a
            // pid file or a shared memory segment.
            return std::vector<std::string>{program(kind), "-N",
                                            "-n",          "vctest" + std::to_string(port),
                                            "-f",          root + "/proxy.conf"};
        },
        root + "/output.log");
    if (!ok())
        ADD_FAILURE() << name(kind) << " did not start (" << program(kind)
                      << "): " << readFile(root + "/output.log") << readFile(root + "/cache.log")
                      << readFile(root + "/proxy.log");
}

void ProxyServer::configureTinyproxy(int port) const {
    const std::string root = folder_.path();
    std::ofstream conf(root + "/proxy.conf", std::ios::trunc);
    conf << "Port " << port << "\nListen 127.0.0.1\nBind 127.0.0.1\n"
         << "Timeout 600\nMaxClients 100\nAllow 127.0.0.1\n"
         << "LogFile \"" << root << "/proxy.log\"\nLogLevel Connect\n"
         << "PidFile \"" << root << "/proxy.pid\"\n";
    // (no User line: tinyproxy stays the user who starts it, root too)
}

void ProxyServer::configureSquid(int port) const {
    const std::string root = folder_.path();
    std::ofstream conf(root + "/proxy.conf", std::ios::trunc);
    // shutdown_lifetime 0 lets squid quit on SIGTERM without waiting for open connections, within
    // the time ServerProcess::stop() allows before it kills.
    conf << "http_port 127.0.0.1:" << port << "\n"
         << "acl tests src 127.0.0.1/32\nhttp_access allow tests\nhttp_access deny all\n"
         << "cache deny all\ncache_mem 8 MB\nworkers 1\npinger_enable off\n"
         << "shutdown_lifetime 0 seconds\nnetdb_filename none\n"
         << "pid_filename " << root << "/proxy.pid\n"
         << "access_log stdio:" << root << "/proxy.log\n"
         << "cache_log " << root << "/cache.log\ncache_store_log none\n"
         << "coredump_dir " << root << "\n";
    conf.close();
    // This comes after proxy.conf is written, so that the file changes hands with the folder, and
    // before the launch, since squid creates its logs and pid file here once it has given up root.
    folder_.giveTo("proxy");
}

std::string ProxyServer::log() const {
    return readFile(folder_.file("proxy.log"));
}

bool ProxyServer::waitForLog(const std::string& text) const {
    // The log is searched from its beginning, so text from an earlier request satisfies the wait
    // at once.
    return waitFor([&] { return log().find(text) != std::string::npos; });
}

} // namespace vctest
