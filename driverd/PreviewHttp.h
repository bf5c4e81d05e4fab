// The preview page's HTTP server: one request a connection, read by a
// single polling thread that bounds what each connection may send and how
// long it may take, then answered by a pool of workers. A connection that
// dribbles its request in holds no worker and keeps no other one waiting.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "UniqueFd.h"

namespace driverd::http {

struct NoCaseLess {
    bool operator()(const std::string& a, const std::string& b) const;
};

struct Request {
    std::string method;
    std::string path;  // without the query
    std::multimap<std::string, std::string, NoCaseLess> headers;
    // Query parameters, then the fields of a form body, decoded.
    std::multimap<std::string, std::string> params;
    std::string body;

    bool has_header(const std::string& name) const { return headers.count(name) > 0; }
    std::string get_header_value(const std::string& name) const;
    bool has_param(const std::string& name) const { return params.count(name) > 0; }
    std::string get_param_value(const std::string& name) const;
};

// Writes a streamed answer's bytes; false once the viewer is gone.
class Sink {
public:
    explicit Sink(int fd) : fd_(fd) {}
    bool write(const char* data, std::size_t size);
    // Whether the viewer hung up (looked at without waiting).
    bool PeerGone() const;

private:
    int fd_;
};

struct Response {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string contentType;
    // A streamed answer: step is called until it returns false or a write
    // fails; done once at the end.
    std::function<bool(Sink&)> step;
    std::function<void()> done;

    void set_header(const std::string& name, const std::string& value) { headers.emplace_back(name, value); }
    void set_content(std::string content, const std::string& type) {
        body = std::move(content);
        contentType = type;
    }
    void set_stream(const std::string& type, std::function<bool(Sink&)> stepFn, std::function<void()> doneFn) {
        contentType = type;
        step = std::move(stepFn);
        done = std::move(doneFn);
    }
};

// What a request may send and how long it may take.
struct Limits {
    std::size_t maxLine = 8 * 1024;   // the request line and each header line: 431
    std::size_t maxHead = 32 * 1024;  // the whole head: 431
    std::size_t maxBody = 64 * 1024;  // 413
    std::chrono::milliseconds arrival{5000};  // from accept to the whole request: 408
    std::size_t maxArrivingPerPeer = 32;  // beyond it, the peer's oldest arriving one is dropped
    std::size_t maxArriving = 128;        // beyond it, the oldest arriving one is dropped
    std::size_t workers = 16;
    std::size_t maxQueued = 64;  // complete requests waiting for a worker; beyond: 503
    std::chrono::milliseconds sendTimeout{5000};
};

// Splits a request head into method, path, query parameters and headers;
// false (400) when it is not one.
bool ParseHead(std::string_view head, Request& req);
// %XX and '+' decoded; false on a broken escape.
bool DecodeUrl(std::string_view text, std::string& out);

class Server {
public:
    using Handler = std::function<void(const Request&, Response&)>;
    explicit Server(Limits limits) : limits_(limits) {}
    ~Server() { Stop(); }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // The bound port, or -1 with errno set.
    int Bind(const std::string& host, int port);
    void Start(Handler handler);
    // Stops reading, answers nothing more and joins every thread. Streamed
    // answers end when their step returns false.
    void Stop();

private:
    struct Arriving {
        UniqueFd fd;
        std::string peer;
        std::chrono::steady_clock::time_point accepted;
        std::string data;
        std::size_t headEnd = 0;  // past the blank line; 0: not yet
        std::size_t bodySize = 0;
        bool closing = false;  // answered; read until closed or for a moment
    };
    struct Ready {
        UniqueFd fd;
        Request req;
    };
    void ReaderMain();
    void WorkerMain();
    void Accept();
    // False when the connection is finished with (answered or dropped).
    bool ReadSome(Arriving& conn);
    void Answer(int fd, const Request& req, Response& res) const;

    const Limits limits_;
    Handler handler_;
    UniqueFd listen_;
    UniqueFd wake_;  // an eventfd: Stop wakes the reader
    std::deque<Arriving> arriving_;  // reader only; oldest first

    std::mutex mutex_;
    std::condition_variable readyCv_;
    std::deque<Ready> ready_;
    bool stopping_ = false;
    std::thread reader_;
    std::vector<std::thread> workers_;
};

}  // namespace driverd::http
