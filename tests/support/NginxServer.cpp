/*
 * Starts an nginx of its own with posix_spawn, without ServerProcess, and offers one folder of
 * files under several locations that differ in validators, speed and range support. The
 * constructor tries ports until nginx accepts a connection and only then sets pid_, which ok() and
 * the destructor go by. put() replaces files under the running server, and requests() and
 * clearRequests() work on the access log that nginx appends to.
 */
#include "tests/support/NginxServer.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace vctest {

namespace {
const char* const kNginx = "/usr/sbin/nginx";
}

NginxServer::NginxServer() {
    const std::string root = dir_.path().string();
    www_ = root + "/www";
    log_ = root + "/requests.log";
    std::filesystem::create_directories(www_);
    std::filesystem::create_directories(root + "/temp");
    // Workers (when nginx runs them) may be another user: the folder is readable by all.
    std::filesystem::permissions(root, std::filesystem::perms(0755));
    std::filesystem::permissions(www_, std::filesystem::perms(0755));
    // Another program can take the port before nginx binds it, so a failed start is tried again
    // with a new port and a rewritten configuration, five times at most.
    for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
        port_ = freePort();
        std::ofstream conf(root + "/nginx.conf");
        conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
             << "error_log " << root << "/error.log;\npid " << root << "/nginx.pid;\n"
             << "events { worker_connections 256; }\n"
             << "http {\n"
             << "  log_format probe escape=none "
                "'$http_range|$http_if_range|$http_accept_encoding|$status';\n"
             << "  access_log " << log_ << " probe;\n"
             << "  client_body_temp_path " << root << "/temp;\n"
             << "  proxy_temp_path " << root << "/temp;\n"
             << "  fastcgi_temp_path " << root << "/temp;\n"
             << "  uwsgi_temp_path " << root << "/temp;\n"
             << "  scgi_temp_path " << root << "/temp;\n"
             << "  default_type application/octet-stream;\n"
             << "  server {\n"
             << "    listen 127.0.0.1:" << port_ << ";\n"
             << "    location /files/ { alias " << www_ << "/; }\n"
             << "    location /noetag/ { alias " << www_ << "/; etag off; }\n"
             << "    location /slow/ { alias " << www_ << "/; limit_rate 256k; }\n"
             << "    location /noranges/ { alias " << www_ << "/; max_ranges 0; }\n"
             << "    location /slow-noetag/ { alias " << www_ << "/; limit_rate 256k; etag off; }\n"
             << "  }\n}\n";
        // conf lives until the end of the loop pass, so without this close nginx could read a
        // configuration still partly in the stream's buffer.
        conf.close();
        std::string confPath = root + "/nginx.conf", errorLog = root + "/error.log";
        // argv holds bare pointers, so the strings behind them are named variables that outlive
        // the spawn.
        std::vector<char*> argv{const_cast<char*>(kNginx),
                                const_cast<char*>("-c"),
                                confPath.data(),
                                const_cast<char*>("-p"),
                                const_cast<char*>(root.c_str()),
                                const_cast<char*>("-e"),
                                errorLog.data(),
                                nullptr};
        pid_t pid = -1;
        // A program that cannot be spawned will not do better on another port: the loop ends and
        // the failure is reported below.
        if (posix_spawn(&pid, kNginx, nullptr, nullptr, argv.data(), environ) != 0) break;
        bool up = false;
        // 400 polls 10 ms apart give nginx about four seconds per attempt.
        for (int i = 0; i < 400 && !up; ++i) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) break; // it ended: the port was taken
            up = accepts(port_);
            if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (up) {
            pid_ = pid;
        } else {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    if (pid_ < 0)
        ADD_FAILURE() << "nginx did not start (" << kNginx << "; cmake/bootstrap.sh installs "
                      << "nginx-light): " << readFile(root + "/error.log");
}

NginxServer::~NginxServer() {
    // This runs before the members are destroyed, so nginx has ended and been reaped by the time
    // dir_ goes.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

void NginxServer::put(const std::string& name, const std::string& content, long mtimeShift) {
    // The content is prepared under another name in the same folder and renamed over the target at
    // the end. A request therefore finds either the old file or the new one whole, and a download
    // under way keeps reading the old inode.
    const std::string target = path(name), temporary = target + ".new";
    writeFile(temporary, content);
    ::chmod(temporary.c_str(), 0644);
    // A time of its own, so that a rewrite within the same second still changes the validator.
    static long serial = 0;
    struct timeval now {};
    ::gettimeofday(&now, nullptr);
    // Braced initialisers are evaluated left to right, so the second entry sees the serial already
    // raised. At clock 1000000 the first put() gives 900001 and the next 900002; with mtimeShift
    // -1 that next one would be 900001 again, new content under an unchanged modification time.
    struct timeval times[2] = {{now.tv_sec - 100000 + (++serial) + mtimeShift, 0},
                               {now.tv_sec - 100000 + serial + mtimeShift, 0}};
    ::utimes(temporary.c_str(), times);
    std::rename(temporary.c_str(), target.c_str());
}

std::vector<std::string> NginxServer::requests() const {
    std::vector<std::string> lines;
    std::istringstream in(readFile(log_));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

void NginxServer::clearRequests() {
    std::ofstream(log_, std::ios::trunc).close();
}

} // namespace vctest
