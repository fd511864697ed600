// A ranged HTTP server for side-by-side measurements: serves the files named on the command
// line, from memory, at /NAME on 127.0.0.1 (an ephemeral port, printed on the first line).
// It stops when its standard input closes.
//   bench_http_server FILE...

#include <httplib.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>

int main(int argc, char** argv) {
    std::map<std::string, std::shared_ptr<std::string>> files;
    for (int i = 1; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        auto content = std::make_shared<std::string>(std::istreambuf_iterator<char>(in),
                                                     std::istreambuf_iterator<char>());
        std::string name = argv[i];
        files["/" + name.substr(name.find_last_of('/') + 1)] = content;
    }
    httplib::Server server;
    server.set_keep_alive_max_count(1000000);
    server.Get(R"(/.+)", [&](const httplib::Request& req, httplib::Response& res) {
        auto it = files.find(req.path);
        if (it == files.end()) {
            res.status = 404;
            return;
        }
        auto content = it->second;
        // A range past the end ends at the last byte, as servers answer it.
        for (auto& r : const_cast<httplib::Request&>(req).ranges)
            if (r.second >= 0 && static_cast<std::size_t>(r.second) >= content->size())
                r.second = static_cast<ssize_t>(content->size()) - 1;
        res.set_content_provider(content->size(), "application/octet-stream",
                                 [content](size_t offset, size_t length, httplib::DataSink& sink) {
                                     return sink.write(content->data() + offset, length);
                                 });
    });
    int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) return 1;
    std::printf("%d\n", port);
    std::fflush(stdout);
    std::thread serving([&] { server.listen_after_bind(); });
    char c;
    while (read(STDIN_FILENO, &c, 1) > 0) {
    }
    server.stop();
    serving.join();
    return 0;
}
